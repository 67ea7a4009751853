/*
 * tovrin: PCIe rescan trigger for the interface module (IM) slot on
 * domain 2. A write to /proc/im_rescan retrains the root port's link on
 * bus 0002:04, rescans it, lets configuration cycles through the host
 * controller of bus 0002:05 again and rescans that bus, so the platform's
 * fix-ups run for the new device. A write to /proc/im_remove removes
 * 0002:05:00.0 through its sysfs "remove" file.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/err.h>
#include <linux/fs.h>
#include <linux/proc_fs.h>
#include <linux/uaccess.h>
#include <linux/delay.h>
#include <linux/pci.h>
#include <asm/pci-bridge.h>

#include "tovrin.h"

#define IM_REMOVE_PATH "/sys/bus/pci/devices/" IM_DEVICE_NAME "/remove"

/* PCIe capability registers of the root port (capability at 0x4C) */
#define IM_PORT_LNKCTL 0x5C
#define IM_PORT_LNKCTL_RL 0x0020      /* retrain link */
#define IM_PORT_LNKCTL2 0x7C
#define IM_PORT_LNKCTL2_2_5GT 0x0001  /* target link speed 2.5 GT/s */

static int im_rescan_debug;
module_param(im_rescan_debug, int, 0644);
MODULE_PARM_DESC(im_rescan_debug, "IM rescan debug messages");

#define IM_DBG(fmt, ...) \
	do { \
		if (im_rescan_debug) \
			printk(KERN_INFO fmt, ##__VA_ARGS__); \
	} while (0)

void pex_retrain_link(struct pci_bus *bus, int device, int function)
{
	unsigned int devfn = PCI_DEVFN(device, function);
	u16 ctl;

	pci_bus_write_config_word(bus, devfn, IM_PORT_LNKCTL2, IM_PORT_LNKCTL2_2_5GT);
	pci_bus_read_config_word(bus, devfn, IM_PORT_LNKCTL, &ctl);
	pci_bus_write_config_word(bus, devfn, IM_PORT_LNKCTL, ctl | IM_PORT_LNKCTL_RL);
	mdelay(1);
}

static ssize_t im_rescan_write(struct file *file, const char __user *buffer, size_t count,
			       loff_t *pos)
{
	char buf[32] = {0};
	size_t len = count < sizeof(buf) - 1 ? count : sizeof(buf) - 1;
	struct pci_bus *bus;

	(void)file;
	(void)pos;
	if (copy_from_user(buf, buffer, len))
		return -EFAULT;
	IM_DBG("IM_RESCAN:\n Data received : %s, bytes : %x\n", buf, (unsigned int)count);

	bus = pci_find_bus(IM_DOMAIN, IM_ROOT_BUS);
	if (bus) {
		pex_retrain_link(bus, 0, 0);
		pci_rescan_bus(bus);
	}

	bus = pci_find_bus(IM_DOMAIN, IM_BUS);
	if (bus) {
		struct pci_controller *hose = pci_bus_to_host(bus);
		u16 vendor, device;

		if (hose)
			hose->indirect_type &= ~PPC_INDIRECT_TYPE_NO_PCIE_LINK;
		pci_bus_read_config_word(bus, PCI_DEVFN(0, 0), PCI_VENDOR_ID, &vendor);
		pci_bus_read_config_word(bus, PCI_DEVFN(0, 0), PCI_DEVICE_ID, &device);
		IM_DBG("IM_RESCAN:\n device : %x \n", device);
		IM_DBG("IM_RESCAN: vendor : %x \n", vendor);
		pci_rescan_bus(bus);
	}
	return count;
}

int talun_pcie_im_exit_func(void)
{
	struct file *f = filp_open(IM_REMOVE_PATH, O_WRONLY, 0);

	if (IS_ERR(f)) {
		printk(KERN_ALERT "IM filp_open error!!.\n");
	} else {
		mm_segment_t old_fs = get_fs();
		loff_t off = 0;

		set_fs(KERNEL_DS);
		vfs_write(f, "1", 1, &off);
		set_fs(old_fs);
		filp_close(f, NULL);
	}
	IM_DBG("IM_RESCAN:\n%s IM removed\n", IM_DEVICE_NAME);
	return 1;
}
EXPORT_SYMBOL(talun_pcie_im_exit_func);

static ssize_t im_remove_write(struct file *file, const char __user *buffer, size_t count,
			       loff_t *pos)
{
	(void)file;
	(void)buffer;
	(void)pos;
	talun_pcie_im_exit_func();
	return count;
}

static const struct file_operations im_rescan_fops = {
	.owner = THIS_MODULE,
	.write = im_rescan_write,
};

static const struct file_operations im_remove_fops = {
	.owner = THIS_MODULE,
	.write = im_remove_write,
};

static int im_rescan_init(void)
{
	proc_create("im_rescan", 0, NULL, &im_rescan_fops);
	proc_create("im_remove", 0, NULL, &im_remove_fops);
	IM_DBG("IM_RESCAN:Hello World!\n");
	return 0;
}

static void im_rescan_exit(void)
{
	IM_DBG("IM_RESCAN:Goodbye, Cruel World!\n");
	remove_proc_entry("im_rescan", NULL);
	remove_proc_entry("im_remove", NULL);
}

module_init(im_rescan_init);
module_exit(im_rescan_exit);

MODULE_LICENSE("GPL");
MODULE_VERSION("1.0");
MODULE_DESCRIPTION("Vexmor IM PCIe Rescan driver");
