/*
 * kelbe_pci: PCI driver of the board's Kelbe forwarding ASICs. Module start
 * and exit, the ASIC count of the board, the per-ASIC records, the probe
 * that validates and maps an ASIC's BAR 0 and installs its interrupt
 * handler, /dev/kelbepci0../dev/kelbepci3 (mmap of an ASIC's BAR 0) and the
 * sysfs file temp_reg.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/types.h>
#include <linux/string.h>
#include <linux/pci.h>
#include <linux/io.h>
#include <linux/fs.h>
#include <linux/cdev.h>
#include <linux/device.h>
#include <linux/mm.h>
#include <linux/mutex.h>
#include <linux/delay.h>
#include <linux/spinlock.h>
#include <linux/interrupt.h>
#include <asm/barrier.h>

#include <linux/vexmor_board.h>

#include "kelbe_pci_internal.h"

// Keeps one static record per ASIC, reset at module start and then claimed by a probe through its
// BAR 0 address. Module start prepares records, interrupt table and device numbers before it
// registers the driver, since probes use them, and maps the indirect-access ranges afterwards,
// since that step skips unbound ASICs. The bound flag gates mmap, temp_reg and register access:
// probe sets it once registers and handler are in place, and teardown clears it before taking them
// away. Exit unregisters the driver before it releases what the ASICs share.
extern "C" int kelbe_pci_init_module(void);
extern "C" void kelbe_pci_module_exit(void);

// Set at module start. It is 0 on an unknown board, and then no probe finds a record to claim.
s32 no_of_kelbes;
EXPORT_SYMBOL(no_of_kelbes);

// The index is both the ASIC number and the minor of its device node. The records are static, so a
// pointer to one stays valid after its ASIC is removed, but the ASIC behind it may be gone.
struct kelbe_pci_dev g_kelbe_pci_dev_tbl[KELBE_MAX_ASICS];
int g_kelbe_pci_majornum;
// This flag and the next one let module exit undo just those steps of module start that succeeded.
int g_kelbe_pci_chrdev_allocated;
int g_kelbe_pci_driver_registered;
const char g_kelbe_pci_device_name[] = "kelbepci";
static DEFINE_MUTEX(ioctl_mutex);

// Ends right behind the scratch register: 0x20104 + 4 = 0x20108.
#define KELBE_ID_MAP_LEN   0x20108
#define KELBE_REG_DEV_ID   0x000
#define KELBE_REG_DEV_VER  0x004
#define KELBE_REG_ID_PREP  0x310
#define KELBE_REG_SCRATCH  0x20104
#define KELBE_DEVICE_ID    0x03BA

/* ------------------------------------------------------------------ */
/* Board and records                                                   */
/* ------------------------------------------------------------------ */

extern "C" int get_num_of_asics(void)
{
	// Subtype 20 is the one value that gives two ASICs. Values between the ranges, such as 25 or
	// 29, fall through to the unknown case.
	u32 st = zovp_subtype;

	if (st >= 16 && st <= 18) {
		printk("\0016%s: Dravik Board\n", "get_num_of_asics");
		return 1;
	}
	if (st == 19) {
		printk("\0016%s: WEXA 64 Board\n", "get_num_of_asics");
		return 1;
	}
	if (st == 20) {
		printk("\0016%s: WEXA 128 Board\n", "get_num_of_asics");
		return 2;
	}
	if (st >= 26 && st <= 28) {
		printk("\0016%s: BRAKKEL Board\n", "get_num_of_asics");
		return 1;
	}
	if (st == 30) {
		printk("\0016%s: TALUN Board\n", "get number of asics");
		return 1;
	}
	// Module start does not fail on this 0; it goes on with an empty set of records.
	printk("\0012%s: Unknown Board\n", "get_num_of_asics");
	return 0;
}

// Checks the index against the table size and not against the board's count, so on a board with
// one ASIC index 1 yields a zeroed record. A non-NULL result does not mean that an ASIC is bound.
struct kelbe_pci_dev *kelbe_pci_dev_get(u32 asic)
{
	if (asic >= KELBE_MAX_ASICS)
		return NULL;
	return &g_kelbe_pci_dev_tbl[asic];
}
EXPORT_SYMBOL(kelbe_pci_dev_get);

// Two values mean there is no address: 0 for an index outside the table or a record beyond the
// board's count, and KELBE_MMIO_FREE for a record that no probe has claimed.
u32 kelbe_pci_get_mmio_start(u32 index)
{
	if (index >= KELBE_MAX_ASICS)
		return 0;
	return g_kelbe_pci_dev_tbl[index].mmio_start;
}

// The number of records that module start initialised. Loops that take pci_lock stop here, because
// the locks beyond it are only zeroed memory.
static int kelbe_count(void)
{
	return no_of_kelbes < KELBE_MAX_ASICS ? no_of_kelbes : KELBE_MAX_ASICS;
}

// The pdev must not be NULL, since an unbound record holds NULL and would match. The lock covers
// the comparison alone, so the caller still has to check that the ASIC is bound.
struct kelbe_pci_dev *kelbe_pci_find_dev_by_pdev(struct pci_dev *pdev)
{
	unsigned long flags;
	int i;

	for (i = 0; i < kelbe_count(); i++) {
		struct kelbe_pci_dev *dev = &g_kelbe_pci_dev_tbl[i];
		bool match;

		spin_lock_irqsave(&dev->pci_lock, flags);
		match = dev->pdev == pdev;
		spin_unlock_irqrestore(&dev->pci_lock, flags);
		if (match)
			return dev;
	}
	return NULL;
}

// Takes no lock, so it can be called from paths that already hold one. The answer holds for the
// moment of the test and does not keep the ASIC from being removed afterwards.
struct kelbe_pci_dev *kelbe_pci_bound_dev(u32 asic)
{
	struct kelbe_pci_dev *dev;

	if (asic >= KELBE_MAX_ASICS || (int)asic >= no_of_kelbes)
		return NULL;
	dev = &g_kelbe_pci_dev_tbl[asic];
	if (!READ_ONCE(dev->bound) || !dev->pdev || !dev->ctrl_regs)
		return NULL;
	return dev;
}

/* The first record whose mmio_start is 'from', which is set to 'to' under
 * the record's lock (from == to: a plain look-up); 'fn' names the caller in
 * the log line. */
static struct kelbe_pci_dev *kelbe_pci_swap_mmio_start(u32 from, u32 to, const char *fn)
{
	unsigned long flags;
	int i;

	for (i = 0; i < kelbe_count(); i++) {
		struct kelbe_pci_dev *dev = &g_kelbe_pci_dev_tbl[i];
		bool match = false;

		spin_lock_irqsave(&dev->pci_lock, flags);
		// Test and change happen under one hold of the lock, so two probes cannot claim the same
		// free record.
		if (dev->mmio_start == from) {
			dev->mmio_start = to;
			match = true;
		}
		spin_unlock_irqrestore(&dev->pci_lock, flags);
		if (match) {
			printk("\0016%s(asic%d): mmio_start=0x%08x (%s)\n", KELBE_PCI_HDR, dev->asic,
			       to, fn);
			return dev;
		}
	}
	return NULL;
}

// The address stays in the record after remove, so a device that is probed again at the same
// address gets its former ASIC number back.
static struct kelbe_pci_dev *kelbe_pci_find_dev_by_mmio(u32 start)
{
	return kelbe_pci_swap_mmio_start(start, start, "kelbe_pci_find_dev_by_mmio");
}

/* A free record takes one of the board's BAR 0 addresses. */
static struct kelbe_pci_dev *kelbe_pci_init_dev_mmio_start(u32 start)
{
	if (start != 0xD0000000u && start != 0xE0000000u && start != 0xE8000000u)
		return NULL;
	// The lowest free record is taken, so ASIC numbers follow the order of probing and not the
	// addresses.
	return kelbe_pci_swap_mmio_start(KELBE_MMIO_FREE, start, "kelbe_pci_init_dev_mmio_start");
}

/* ------------------------------------------------------------------ */
/* /dev/kelbepci<N>                                                    */
/* ------------------------------------------------------------------ */

static long kelbe_pci_devfops_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	(void)cmd;
	(void)arg;
	// No command is interpreted: whatever is passed gets logged and answered with 0.
	mutex_lock(&ioctl_mutex);
	printk("\0016%s(asic%d): ioctl completed (%s)\n", KELBE_PCI_HDR, iminor(file_inode(file)),
	       __func__);
	mutex_unlock(&ioctl_mutex);
	return 0;
}

// The argument is not used, so there is nothing to convert for a 32-bit caller.
static long kelbe_pci_devfops_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	return kelbe_pci_devfops_ioctl(file, cmd, arg);
}

// Maps the BAR from its start, whatever file offset the caller passes. The length must be the
// whole 0x08000000 bytes; a request for a single page is refused with -ENODEV.
static int kelbe_pci_devfops_mmap(struct file *file, struct vm_area_struct *vma)
{
	unsigned long len = vma->vm_end - vma->vm_start;
	unsigned int major = imajor(file_inode(file));
	unsigned int minor = iminor(file_inode(file));
	struct kelbe_pci_dev *dev;

	if ((int)major != g_kelbe_pci_majornum) {
		printk("\0011%s: invalid major %d, expected: %d (%s)\n", KELBE_PCI_HDR, major,
		       g_kelbe_pci_majornum, __func__);
		return -ENODEV;
	}
	if (minor >= KELBE_MAX_ASICS) {
		printk("\0011%s: invalid minor %d, expected < %d (%s)\n", KELBE_PCI_HDR, minor,
		       KELBE_MAX_ASICS, __func__);
		return -ENODEV;
	}
	dev = kelbe_pci_bound_dev(minor);
	if (!dev) {
		printk("\0011%s(asic%d): no ASIC bound (%s)\n", KELBE_PCI_HDR, minor, __func__);
		return -ENODEV;
	}
	if (len != dev->mmio_len) {
		printk("\0011%s(%s): invalid size 0x%08x, expected 0x%08x (%s)\n", KELBE_PCI_HDR,
		       dev->name, (u32)len, dev->mmio_len, __func__);
		return -ENODEV;
	}
	if (len & (PAGE_SIZE - 1)) {
		len = PAGE_ALIGN(len);
		printk("\0016%s(%s): rounded size to %d (%s)\n", KELBE_PCI_HDR, dev->name, (int)len,
		       __func__);
	}
	// VM_DONTEXPAND keeps mremap from growing the area past the BAR, and VM_DONTDUMP keeps a core
	// dump from reading device registers.
	vma->vm_flags |= VM_IO | VM_DONTEXPAND | VM_DONTDUMP;
	vma->vm_page_prot = pgprot_noncached(vma->vm_page_prot);
	// Takes a page frame number, not an address: with 4 KiB pages 0xD0000000 becomes frame
	// 0xD0000.
	if (remap_pfn_range(vma, vma->vm_start, dev->mmio_start >> PAGE_SHIFT, len,
			    vma->vm_page_prot)) {
		printk("\0011%s(%s): remap_pfn_range error (%s)\n", KELBE_PCI_HDR, dev->name, __func__);
		return -EAGAIN;
	}
	printk("\0016%s(%s): mmap completed (%s)\n", KELBE_PCI_HDR, dev->name, __func__);
	return 0;
}

const struct file_operations g_kelbe_pci_devfops = {
	.owner = THIS_MODULE,
	.unlocked_ioctl = kelbe_pci_devfops_ioctl,
	.compat_ioctl = kelbe_pci_devfops_compat_ioctl,
	.mmap = kelbe_pci_devfops_mmap,
};

static int kelbe_pci_create_device(struct kelbe_pci_dev *dev)
{
	unsigned long flags;
	int ret;

	spin_lock_irqsave(&dev->pci_lock, flags);
	// The limit of 10 is an exact fit: eight letters, one digit and the terminating zero. The mask
	// keeps the number to a single digit.
	snprintf(dev->kelbe_cdev.name, 10, "%s%d", g_kelbe_pci_device_name, dev->asic & 3);
	dev->kelbe_cdev.devt = MKDEV(g_kelbe_pci_majornum, dev->asic);
	dev->kelbe_cdev.fops = &g_kelbe_pci_devfops;
	spin_unlock_irqrestore(&dev->pci_lock, flags);
	cdev_init(&dev->kelbe_cdev.cdev, &g_kelbe_pci_devfops);
	// Has to follow cdev_init, which clears the structure and would wipe the owner.
	dev->kelbe_cdev.cdev.owner = THIS_MODULE;
	ret = kelbe_create_devicefs(&dev->kelbe_cdev);
	if (ret) {
		printk("\0011%s(%s): kelbe_create_devicefs(pci) failed: %d (%s)\n", KELBE_PCI_HDR,
		       dev->name, ret, __func__);
		return ret;
	}
	return 0;
}

static void kelbe_pci_destroy_device(struct kelbe_pci_dev *dev)
{
	unsigned long flags;

	kelbe_destroy_devicefs(&dev->kelbe_cdev);
	spin_lock_irqsave(&dev->pci_lock, flags);
	dev->kelbe_cdev.devt = 0;
	spin_unlock_irqrestore(&dev->pci_lock, flags);
}

// The undo steps of remove, in reverse order of probe. The first one gives back the event-memory
// reference that probe took with kelbe_iomem_enable.
static void kelbe_pci_disable(struct pci_dev *pdev)
{
	kelbe_iomem_disable();
	pci_release_regions(pdev);
	pci_disable_device(pdev);
}

/* ------------------------------------------------------------------ */
/* temp_reg                                                            */
/* ------------------------------------------------------------------ */

#define KELBE_TOP_TEMP_REG 0x20

// Goes from the sysfs device to its record and returns NULL unless the ASIC is bound, which both
// file handlers turn into -ENODEV.
static struct kelbe_pci_dev *kelbe_temp_reg_dev(struct device *d)
{
	struct kelbe_pci_dev *dev = kelbe_pci_find_dev_by_pdev(to_pci_dev(d));

	if (!dev || !kelbe_pci_bound_dev((u32)dev->asic))
		return NULL;
	return dev;
}

static ssize_t kelbe_temp_reg_show(struct device *d, struct device_attribute *attr, char *buf)
{
	struct kelbe_pci_dev *dev = kelbe_temp_reg_dev(d);
	u32 v = 0;

	(void)attr;
	if (!dev)
		return -ENODEV;
	kelbe_top_reg_read((u32)dev->asic, KELBE_TOP_TEMP_REG, 0, 1, &v);
	// Two digits are a minimum and not a limit: 5 prints as 05, 0x1A3 as 1A3.
	return sprintf(buf, "%02X\n", v);
}

static ssize_t kelbe_temp_reg_store(struct device *d, struct device_attribute *attr,
				    const char *buf, size_t count)
{
	struct kelbe_pci_dev *dev = kelbe_temp_reg_dev(d);
	u32 v;

	(void)attr;
	if (!dev)
		return -ENODEV;
	// Read as hexadecimal with or without a 0x prefix, so both 1F and 0x1F give 31. Parsing stops
	// at the first other character, and text without a leading number writes 0.
	v = (u32)simple_strtoul(buf, NULL, 16);
	kelbe_top_reg_write((u32)dev->asic, KELBE_TOP_TEMP_REG, 0, 1, &v);
	// Reports the whole input as consumed, so that the writer does not send the rest again.
	return (ssize_t)count;
}

struct device_attribute dev_attr_temp_reg = __ATTR(temp_reg, 0644, kelbe_temp_reg_show,
						   kelbe_temp_reg_store);

/* ------------------------------------------------------------------ */
/* Probe and remove                                                    */
/* ------------------------------------------------------------------ */

/* Identity and scratch test; every finding is only logged. */
static int kelbe_pci_id_check(struct kelbe_pci_dev *dev, u32 start)
{
	// A mapping for this test alone. The lasting control mapping covers KELBE_CTRL_LEN bytes,
	// which does not reach the scratch register at 0x20104.
	u8 __iomem *regs = (u8 __iomem *)ioremap(start, KELBE_ID_MAP_LEN);
	u32 v;

	if (!regs) {
		printk("\0011%s(%s): ioremap error (%s)\n", KELBE_PCI_HDR, dev->name, "kelbe_pci_enable");
		return -EFAULT;
	}
	kelbe_ctrl_write(regs, KELBE_REG_ID_PREP, 0xFFFFFFFF);
	v = kelbe_ctrl_read(regs, KELBE_REG_DEV_ID);
	if ((v & 0xFFFF) != KELBE_DEVICE_ID)
		printk("\0011%s(%s): read deviceId FAILED 0x%04x (%s)\n", KELBE_PCI_HDR, dev->name, v,
		       "kelbe_pci_enable");
	v = kelbe_ctrl_read(regs, KELBE_REG_DEV_VER);
	printk("\0016%s(%s): read deviceVer 0x%04x (%s)\n", KELBE_PCI_HDR, dev->name, v & 0xFFFF,
	       "kelbe_pci_enable");

	// Two different patterns are tried because a register stuck at one value could pass a single
	// one.
	kelbe_ctrl_write(regs, KELBE_REG_SCRATCH, 0);
	v = kelbe_ctrl_read(regs, KELBE_REG_SCRATCH);
	if (v != 0)
		printk("\0011%s(%s): write at 0x%08x failed rv=0x%08x (%s)\n", KELBE_PCI_HDR,
		       dev->name, (u32)(uintptr_t)(regs + KELBE_REG_SCRATCH), v, "kelbe_pci_enable");
	kelbe_ctrl_write(regs, KELBE_REG_SCRATCH, 0x12345678);
	v = kelbe_ctrl_read(regs, KELBE_REG_SCRATCH);
	if (v != 0x12345678)
		printk("\0011%s(%s): write at 0x%08x failed rv=0x%08x (%s)\n", KELBE_PCI_HDR,
		       dev->name, (u32)(uintptr_t)(regs + KELBE_REG_SCRATCH), v, "kelbe_pci_enable");
	iounmap(regs);
	return 0;
}

/* the look-ups by pdev read it under the record's lock */
static void kelbe_pci_set_pdev(struct kelbe_pci_dev *dev, struct pci_dev *pdev)
{
	unsigned long flags;

	spin_lock_irqsave(&dev->pci_lock, flags);
	dev->pdev = pdev;
	spin_unlock_irqrestore(&dev->pci_lock, flags);
}

// The handler's cached pointer goes first, as it would otherwise outlive the mapping. Clearing
// ctrl_regs makes a second call harmless, which matters because module exit calls this for the
// full table after remove has already run.
static void kelbe_pci_unmap_ctrl(struct kelbe_pci_dev *dev)
{
	kelbe_intr_forget_mapping((u32)dev->asic);
	if (dev->ctrl_regs) {
		iounmap(dev->ctrl_regs);
		dev->ctrl_regs = NULL;
	}
}

// Each failure jumps to the label that undoes the steps done so far, so a new step needs its undo
// at the matching place. The ID check fails the probe only if its registers cannot be mapped.
extern "C" int kelbe_pci_probe(struct pci_dev *pdev, const struct pci_device_id *id)
{
	struct kelbe_pci_dev *dev;
	struct devicefs_entry *iomem;
	bool iomem_created = false;
	u32 start, len;
	int ret;

	(void)id;
	printk("\0016%s: %s enter\n", KELBE_PCI_HDR, "kelbe_pci_probe");

	ret = pci_enable_device(pdev);
	if (ret) {
		printk("\0011%s: pci_enable_device failed %d (%s)\n", KELBE_PCI_HDR, ret,
		       "kelbe_pci_enable");
		goto fail_enable_log;
	}
	ret = pci_request_regions(pdev, g_kelbe_pci_device_name);
	if (ret) {
		printk("\0011%s: pci_request_regions failed %d (%s)\n", KELBE_PCI_HDR, ret,
		       "kelbe_pci_enable");
		goto err_disable;
	}

	start = (u32)pci_resource_start(pdev, 0);
	len = (u32)pci_resource_len(pdev, 0);
	pci_set_master(pdev);

	// A record that already holds this address is preferred; a free one is claimed only when there
	// is none. Claiming first would give a re-probed device a second record.
	dev = kelbe_pci_find_dev_by_mmio(start);
	if (!dev)
		dev = kelbe_pci_init_dev_mmio_start(start);
	if (!dev) {
		printk("\0011%s: kelbe_dev not found for 0x%08x (%s)\n", KELBE_PCI_HDR, start,
		       "kelbe_pci_enable");
		ret = -EFAULT;
		goto err_regions;
	}
	if (len != dev->mmio_len) {
		printk("\0011%s: 0x%08x kelbe mmio_len=0x%08x expected: 0x%08x (%s)\n", KELBE_PCI_HDR,
		       start, len, dev->mmio_len, "kelbe_pci_enable");
		ret = -EFAULT;
		goto err_regions;
	}
	printk("\0011init_dev_mmio_start done\n");
	// The record can be found by pdev from here on, but kelbe_pci_bound_dev still refuses it until
	// the bound flag is set.
	kelbe_pci_set_pdev(dev, pdev);

	ret = kelbe_pci_id_check(dev, start);
	if (ret)
		goto err_pdev;

	dev->ctrl_phys = start;
	dev->ctrl_len = KELBE_CTRL_LEN;
	dev->ctrl_regs = ioremap(dev->ctrl_phys, dev->ctrl_len);
	if (!dev->ctrl_regs) {
		printk("\0011%s(%s): ioremap error (%s) for ctrl-status reg\n", KELBE_PCI_HDR, dev->name,
		       "kelbe_pci_enable");
		ret = -EFAULT;
		goto err_pdev;
	}
	// Done as soon as the registers are mapped, before MSI is enabled and the handler installed,
	// so that the handler starts from the state this call leaves.
	kelbe_disable_interrupt_registers(dev->ctrl_regs);

	// Must come before request_irq, because enabling MSI replaces the number in pdev->irq.
	ret = pci_enable_msi(pdev);
	if (ret) {
		printk("\0011%s(%s): pci enable msi failure %d (%s)\n", KELBE_PCI_HDR, dev->name, ret,
		       "kelbe_pci_enable");
		goto err_ctrl;
	}
	// The pdev is the cookie by which a shared interrupt tells its handlers apart, so free_irq has
	// to be given the same pointer.
	if (request_irq(pdev->irq, kelbe_pci_irq, IRQF_SHARED, "kelbe_pci", pdev)) {
		printk("\0011%s(%s): irq request failed (%s)\n", KELBE_PCI_HDR, dev->name,
		       "kelbe_pci_enable");
		ret = -EFAULT;
		goto err_msi;
	}
	printk("\0016%s(%s): irq request successful (%s)\n", KELBE_PCI_HDR, dev->name,
	       "kelbe_pci_enable");

	/* present to the node's users from here on */
	WRITE_ONCE(dev->bound, 1);
	ret = kelbe_pci_create_device(dev);
	if (ret) {
		printk("\0011%s(%s): kelbe_pci_create_device failed: %d (%s)\n", KELBE_PCI_HDR,
		       dev->name, ret, "kelbe_pci_probe");
		goto err_node;
	}

	// The event-memory device is shared by the ASICs: the first probe creates it, and a later one
	// that finds it only takes a reference.
	if (!kelbe_iomem_created()) {
		iomem = kelbe_iomem_create_device();
		if (!iomem) {
			ret = -ENOMEM;
			printk("\0011%s(%s): kelbe_iomem_create_device failed: %d (%s)\n", KELBE_PCI_HDR,
			       dev->name, ret, "kelbe_pci_probe");
			goto err_node;
		}
		// Remembers that this probe made the block, so that the error path does not tear down one
		// made by another probe.
		iomem_created = true;
		iomem->cdev.owner = THIS_MODULE;
		ret = kelbe_create_devicefs(iomem);
		if (ret) {
			printk("\0011%s(%s): kelbe_create_devicefs(iomem) failed: %d (%s)\n",
			       KELBE_PCI_HDR, dev->name, ret, "kelbe_pci_probe");
			goto err_iomem;
		}
	}

	kelbe_iomem_enable();
	ret = device_create_file(&pdev->dev, &dev_attr_temp_reg);
	if (ret) {
		printk("\0011%s(%s): temp_reg create failed: %d (%s)\n", KELBE_PCI_HDR, dev->name, ret,
		       "kelbe_pci_probe");
		/* drops this probe's reference; the last one takes the block */
		kelbe_iomem_disable();
		goto err_node;
	}
	printk("\0016%s: %s exit\n", KELBE_PCI_HDR, "kelbe_pci_probe");
	return 0;

err_iomem:
	/* no reference is held yet: this frees the block and its node */
	if (iomem_created)
		kelbe_iomem_disable();
// Reached with no event-memory reference held by this probe. The block repeats the lower undo
// steps and returns, so it does not fall into the labels below.
err_node:
	// Cleared first so that new users are turned away before anything is taken down. The handler
	// must be freed before MSI is disabled and before the control registers are unmapped.
	WRITE_ONCE(dev->bound, 0);
	kelbe_pci_destroy_device(dev);
	free_irq(pdev->irq, pdev);
	pci_disable_msi(pdev);
	kelbe_pci_unmap_ctrl(dev);
	kelbe_pci_set_pdev(dev, NULL);
	pci_release_regions(pdev);
	pci_disable_device(pdev);
	return ret;

// From here each label falls through to the next, undoing the steps in reverse order.
err_msi:
	pci_disable_msi(pdev);
err_ctrl:
	kelbe_pci_unmap_ctrl(dev);
err_pdev:
	kelbe_pci_set_pdev(dev, NULL);
err_regions:
	pci_release_regions(pdev);
err_disable:
	pci_disable_device(pdev);
fail_enable_log:
	printk("\0011%s: kelbe_pci_enable failed: %d (%s)\n", KELBE_PCI_HDR, ret, "kelbe_pci_probe");
	return ret;
}

extern "C" void kelbe_pci_remove(struct pci_dev *pdev)
{
	struct kelbe_pci_dev *dev;

	printk("\0016%s: %s enter\n", KELBE_PCI_HDR, "kelbe_pci_remove");
	dev = kelbe_pci_find_dev_by_pdev(pdev);
	// Without a bound record there is nothing to undo, since a failed probe has already cleaned up
	// after itself.
	if (!dev || !dev->bound) {
		printk("\0016%s: %s exit\n", KELBE_PCI_HDR, "kelbe_pci_remove");
		return;
	}
	// Removing the file waits for a running show or store, so those finish while the ASIC is still
	// bound and mapped.
	device_remove_file(&pdev->dev, &dev_attr_temp_reg);
	WRITE_ONCE(dev->bound, 0);
	// Waits for a handler that is still running, which is why the control registers may be
	// unmapped further down.
	free_irq(pdev->irq, pdev);
	pci_disable_msi(pdev);
	kelbe_pci_destroy_device(dev);
	kelbe_pci_unmap_ctrl(dev);
	kelbe_pci_disable(pdev);
	printk("\0016%s: %s exit\n", KELBE_PCI_HDR, "kelbe_pci_remove");
}

// The zero entry ends the list; the PCI core walks the table until it meets it.
static const struct pci_device_id g_kelbe_pci_tbl[] = {
	{ PCI_DEVICE(PCI_VENDOR_ID_VEXMOR, PCI_DEVICE_ID_VEXMOR_KELBE) },
	{ 0, },
};
MODULE_DEVICE_TABLE(pci, g_kelbe_pci_tbl);

struct pci_driver g_kelbe_pci_driver = {
	.name = g_kelbe_pci_device_name,
	.id_table = g_kelbe_pci_tbl,
	.probe = kelbe_pci_probe,
	.remove = kelbe_pci_remove,
};

/* ------------------------------------------------------------------ */
/* Module start and exit                                               */
/* ------------------------------------------------------------------ */

int kelbe_pci_init_module(void)
{
	dev_t devno;
	int ret;
	int i;

	printk("\0016%s: %s enter\n", KELBE_PCI_HDR, "kelbe_pci_init_module");
	no_of_kelbes = get_num_of_asics();

	memset(g_kelbe_pci_dev_tbl, 0, sizeof(g_kelbe_pci_dev_tbl));
	for (i = 0; i < kelbe_count(); i++) {
		struct kelbe_pci_dev *dev = &g_kelbe_pci_dev_tbl[i];

		dev->asic = i;
		// Free is all ones and not 0, so the cleared records beyond the board's count do not look
		// free.
		dev->mmio_start = KELBE_MMIO_FREE;
		dev->mmio_len = KELBE_MMIO_LEN;
		snprintf(dev->name, sizeof(dev->name), "%s%u", g_kelbe_pci_device_name, (u8)i);
		dev->ctrl_regs = NULL;
		spin_lock_init(&dev->pci_lock);
	}
	kelbe_init_intr_table();

	// Reserves a minor for each table slot, whatever the board's count is, and lets the kernel
	// choose the major. The two release calls have to pass the same count.
	ret = alloc_chrdev_region(&devno, 0, KELBE_MAX_ASICS, g_kelbe_pci_device_name);
	if (ret < 0) {
		printk("\0011%s: alloc_chrdev_region failed %d (%s)\n", KELBE_PCI_HDR, ret,
		       "kelbe_pci_init_module");
		return -ENODEV;
	}
	// Must be stored before the driver is registered, because probe builds the node's device
	// number from it.
	g_kelbe_pci_majornum = MAJOR(devno);
	g_kelbe_pci_chrdev_allocated = 1;

	kelbe_iomem_init();

	// Devices already present are normally probed inside this call, so whatever a probe uses has
	// to be ready above it. A probe that fails does not make the registration fail.
	ret = pci_register_driver(&g_kelbe_pci_driver);
	if (ret) {
		printk("\0011%s: pci_register_driver failed %d (%s)\n", KELBE_PCI_HDR, ret,
		       "kelbe_pci_init_module");
		// Module exit is not run after a failed start, so the earlier steps are undone here.
		kelbe_iomem_cleanup();
		unregister_chrdev_region(MKDEV(g_kelbe_pci_majornum, 0), KELBE_MAX_ASICS);
		g_kelbe_pci_chrdev_allocated = 0;
		return -ENODEV;
	}
	g_kelbe_pci_driver_registered = 1;

	// Comes after registration because it maps the ranges of bound ASICs only; placed earlier it
	// would find none.
	kelbe_askio_mmi_init();
	kelbe_ebbel_intr_init();
	printk("\0016%s: %s exit\n", KELBE_PCI_HDR, "kelbe_pci_init_module");
	return 0;
}

void kelbe_pci_module_exit(void)
{
	int i;

	printk("\0016%s: %s enter\n", KELBE_PCI_HDR, "kelbe_pci_module_exit");
	kelbe_ebbel_intr_exit();
	if (g_kelbe_pci_driver_registered) {
		// Runs remove for each bound device, so afterwards no node, handler or control mapping of
		// an ASIC is in use.
		pci_unregister_driver(&g_kelbe_pci_driver);
		g_kelbe_pci_driver_registered = 0;
	}
	// Covers the whole table; records that remove has already unmapped hold NULL and are passed
	// over.
	for (i = 0; i < KELBE_MAX_ASICS; i++)
		kelbe_pci_unmap_ctrl(&g_kelbe_pci_dev_tbl[i]);
	kelbe_askio_mmi_exit();
	if (g_kelbe_pci_chrdev_allocated) {
		// The numbers are given back after the driver is gone, since the nodes made by probe use
		// them.
		unregister_chrdev_region(MKDEV(g_kelbe_pci_majornum, 0), KELBE_MAX_ASICS);
		g_kelbe_pci_chrdev_allocated = 0;
	}
	kelbe_iomem_cleanup();
	printk("\0016%s: %s exit\n", KELBE_PCI_HDR, "kelbe_pci_module_exit");
}

module_init(kelbe_pci_init_module);
module_exit(kelbe_pci_module_exit);
MODULE_LICENSE("GPL");
