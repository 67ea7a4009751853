/*
 * ravlet: the board-controller (CPLD) driver and the PCI driver of the FPGA
 * that carries the CPLD. Declarations shared by the module's source files.
 */
#pragma once

#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/list.h>
#include <linux/spinlock.h>
#include <linux/mutex.h>
#include <linux/wait.h>
#include <linux/notifier.h>
#include <linux/mempool.h>

#include "ravlet_log.h"

/* Ties the driver's sources together through the CPLD register map, its lock and accessors, and
   the queue that carries interrupts towards user space. A handler reads a status register, masks
   the causes under cpld_lock, queues an event with cpld_core_interrupt_enqueue and wakes
   cpld_user_sleep_q. Register addresses are formed with cpld_reg, which needs cpld_iomem to be
   mapped. The ioctl numbers and their structs are a contract with user space, so neither can
   change alone. */
struct file;
struct poll_table_struct;
struct platform_device;
struct pci_dev;
struct kmem_cache;

/* ---- CPLD register window (offsets from the window's base) ---- */
#define CPLD_WINDOW_SIZE            0x80000 /* 512 KiB, the FPGA's BAR 0 */

#define CPLD_REG_VERSION            0x0
#define CPLD_REG_RESET_REASON       0x4
#define CPLD_REG_MAGIC_COOKIE       0x8
#define CPLD_REG_STATUS             0xC
#define CPLD_REG_RESET_CONTROL      0x10
#define CPLD_REG_LED_CONTROL        0x14
#define CPLD_REG_DEBUG_CONTROL      0x18
#define CPLD_REG_RP_RESET_CONTROL   0x1C
#define CPLD_REG_RP_LED_CONTROL     0x20
/* Status and mask registers come in pairs, the mask 4 bytes after its status. The handler counts a
   cause as open when its status bit is set and its mask bit clear: status 0xC with mask 0x4 leaves
   0x8. */
#define CPLD_REG_LOCINT_STATUS      0x24
#define CPLD_REG_LOCINT_MASK        0x28
#define CPLD_REG_CHASINT_STATUS     0x2C
#define CPLD_REG_CHASINT_MASK       0x30
#define CPLD_REG_CARDINT_STATUS     0x34
#define CPLD_REG_CARDINT_MASK       0x38
#define CPLD_REG_TOLVINT_STATUS     0x3C
#define CPLD_REG_TOLVINT_MASK       0x40
#define CPLD_REG_BOARD_ID           0x80
#define CPLD_REG_QVP_CHASINT_STATUS 0x1644
#define CPLD_REG_QVP_CHASINT_MASK   0x1648
#define CPLD_REG_FPGA_START         0x701C

#define CPLD_CP_READY               0x00000001 /* in CPLD_REG_RESET_CONTROL */
#define CPLD_TOLV_OWN_STATE_MASK    0x03000000 /* bits 24-25 of CPLD_REG_TOLVINT_STATUS */
#define CPLD_LOCINT_VIRTUAL_FRU     0x00009000 /* bits 12 and 15 */
#define CPLD_LOCINT_ACK             0x00100000 /* bit 20, acknowledged by the handler */
/* When the identity register reads this, probe keeps the board type and subtype it already has. */
#define CPLD_BOARD_ID_NONE          0xBADDACE5u

/* Board classes of zovp_gbdtype / zovp_bdtype. */
#define CPLD_BOARD_RP               16
/* The classes are values of bits 4-7 of the identity word: 0x20 is 32, 0x30 is 48 and 0x50 is 80. */
#define CPLD_BOARD_FP               32
#define CPLD_BOARD_CC               48
#define CPLD_BOARD_CC2              80

/* Value of bypass_reboot_notification that skips the panic/reboot action. */
#define CPLD_BYPASS_REBOOT_NOTIFICATION 0xB1A55ED0u

/* Kinds of queued board interrupt events. */
#define CPLD_EVENT_LOCAL            1
#define CPLD_EVENT_CHASSIS          2
#define CPLD_EVENT_CARD             3
#define CPLD_EVENT_TOLV             4

#define CPLD_INTERRUPT_RESERVE      32

#ifdef __cplusplus
extern "C" {
#endif

/* ---- register access ---- */
struct cpld_file_ops {
	u32 (*read)(const volatile void __iomem *addr);
	void (*write)(volatile void __iomem *addr, u32 value);
};
extern const struct cpld_file_ops cpld_fops_be;
extern const struct cpld_file_ops *cpld_file_ops;
extern u8 __iomem *cpld_iomem;
/* The interrupt handler takes this too, so process context has to use the irqsave form or it could
   deadlock on its own CPU. */
extern spinlock_t cpld_lock;
u32 cpld_read(const volatile void __iomem *addr);
void cpld_write(volatile void __iomem *addr, u32 value);
/* The cast makes off a byte offset. An unmapped window is not checked for, so callers must know
   that cpld_iomem is set. */
#define cpld_reg(off) ((u8 __iomem *)cpld_iomem + (off))

/* ---- ioctl registry and entry ---- */
typedef int (*cpld_ioctl_fn)(unsigned long arg);
int cpld_core_add_ioctl(unsigned int cmd, cpld_ioctl_fn fn);
int cpld_core_remove_ioctl(unsigned int cmd);
int cpld_core_process_ioctl(unsigned int cmd, unsigned long arg, int *found);
void cpld_core_subscribe_ioctls(void);
void cpld_core_subscribe_non_rp_ioctls(void);
void cpld_ioctl_rp_subscribe_ioctls(void);
void cpld_ioctl_fp_subscribe_ioctls(void);
void cpld_core_registry_setup(void);
/* Commands the registry does not hold (the route-processor dispatcher). */
long cpld_ioctl_dispatch(unsigned int cmd, unsigned long arg);
long cpld_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
long unlocked_cpld_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
long cpld_ioctl32(struct file *file, unsigned int cmd, unsigned long arg);
extern struct mutex ioctl_mutex;

/* Open context of a /dev/cpld* file (file->private_data). */
struct cpld_context {
	struct platform_device *dev;
	u32 event;
	wait_queue_head_t *waitq;
};
/* May be NULL; test and use it within one hold of cpld_virtual_ctx_lock. */
extern struct cpld_context *cpld_virtual_cc_ctx;
extern struct cpld_context *cpld_virtual_fp_ctx;
/* Guards the virtual-node holders against the interrupt handler. */
extern spinlock_t cpld_virtual_ctx_lock;
extern wait_queue_head_t cpld_virtual_cc_user_sleep_q;
extern wait_queue_head_t cpld_virtual_fp_user_sleep_q;

/* ---- event queue ---- */
struct cpld_interrupt_event {
	struct list_head list;
	u32 kind;
	/* Cause bits that were open when the handler ran; 0 for the dying gasp, which is queued as a
	   local event. */
	u32 status;
	u32 extra;
	u32 consumed;
};
extern struct kmem_cache *cpld_interrupt_cache;
extern mempool_t *cpld_interrupt_pool;
extern struct list_head cpld_interrupt_queue;
extern spinlock_t cpld_interrupt_status_lock;
extern wait_queue_head_t cpld_user_sleep_q;
int cpld_core_interrupt_create(int reserved);
void cpld_core_interrupt_destroy(void);
void cpld_core_interrupt_enqueue(u32 kind, u32 status, u32 extra);
struct cpld_interrupt_event *cpld_core_interrupt_current(void);
void cpld_core_interrupt_dequeue(struct cpld_interrupt_event *ev);
unsigned int cpld_poll(struct file *file, struct poll_table_struct *wait);

struct cpld_irq_status {
	u8 local;
	u8 chassis;
	u8 card;
	u8 tolv;
};

struct cpld_tolv_status {
	u8 byte[17];
};

struct cpld_version {
	u8 version[4];
	u32 board_class;
	u32 model;
	u32 rp_platform;
	u8 flag;
	/* Fills the 17 bytes before it up to 20, so the padding is explicit and the size is the same
	   for 32-bit and 64-bit callers. */
	u8 reserved[3];
};

extern const s8 link_state_tbl[16][3];

/* Bits 16 and up of an ioctl number hold the argument's size: 0x04 here for cpld_irq_status, 0x11
   for cpld_tolv_status, 0x14 for cpld_version. A struct that changes size no longer matches its
   number. */
#define CPLD_IOCGRPIRQSTATUS           0x40047AD8u
#define CPLD_IOCGRPTOLVINTERRUPTSTATUS 0x40117ACAu
#define CPLD_IOCGVERSION               0x40147A81u

int cpld_ioctl_rp_irq_status(unsigned long arg);
int cpld_ioctl_rp_tolv_interrupt_status(unsigned long arg);
int cpld_core_ioctl_get_version(unsigned long arg);

/* ---- panic and reboot ---- */
extern u32 bypass_reboot_notification;
extern struct notifier_block cpld_panic_block;
extern struct notifier_block cpld_reboot_block;
int cpld_core_panic_reboot(struct notifier_block *nb, unsigned long action, void *data);
int cpld_core_rp_panic_reboot(struct notifier_block *nb, unsigned long action, void *data);

/* ---- FPGA PCI driver ---- */
int fpga_pcie_init_module(void);
void fpga_pcie_exit_module(void);
extern u16 dying_gasp_irq;
extern u8 dying_gasp_bool;

#ifdef __cplusplus
}
#endif
