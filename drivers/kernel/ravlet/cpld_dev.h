/*
 * ravlet: the board controller's platform devices, its platform driver and
 * the three misc nodes /dev/cpld, /dev/cpld-virtual-cc, /dev/cpld-virtual-fp.
 */
#pragma once

#include <linux/types.h>

struct platform_device;
struct platform_driver;
struct file;
struct inode;
struct poll_table_struct;
struct vm_area_struct;
struct miscdevice;
struct file_operations;
struct resource;

#define CPLD_MINOR             13
#define CPLD_VIRTUAL_CC_MINOR  15
#define CPLD_VIRTUAL_FP_MINOR  16
#define CPLD_PLATFORM_NRES     9
#define CPLD_PLATFORM_MEM_BASE 0x80000000ULL

#ifdef __cplusplus
extern "C" {
#endif

extern struct platform_device *cpld_platform_dev;
extern struct platform_device *cpld_virtual_cc_dev;
extern struct platform_device *cpld_virtual_fp_dev;
extern struct platform_driver cpld_drv;
extern struct miscdevice cpld_miscdev;
extern struct miscdevice cpld_virtual_cc_miscdev;
extern struct miscdevice cpld_virtual_fp_miscdev;
extern const struct file_operations cpld_fops;
extern const struct file_operations cpld_virtual_fru_fops;
/* Result of the last platform probe (0 when it bound). */
extern int cpld_probe_result;

extern const struct resource cpld_resources[CPLD_PLATFORM_NRES];

int cpld_probe(struct platform_device *pdev);
int cpld_remove(struct platform_device *pdev);
int cpld_open(struct inode *inode, struct file *file);
int cpld_release(struct inode *inode, struct file *file);
unsigned int cpld_virtual_fru_poll(struct file *file, struct poll_table_struct *wait);
int cpld_fpga_devfops_mmap(struct file *file, struct vm_area_struct *vma);

/* sysfs files of the "cpld" platform device. */
void cpld_sysfs_create(struct platform_device *pdev);
void cpld_sysfs_remove(struct platform_device *pdev);

#ifdef __cplusplus
}
#endif
