/*
 * ravlet: PCI driver of the board FPGA. The FPGA's BAR 0 is the CPLD
 * register window of the whole system. The driver takes the FPGA's MSI and
 * the dying-gasp line, turns their causes into board interrupt events, and
 * offers /dev/cpldpcie (the window, a poll for FPGA-only interrupts) and
 * /dev/tulvane (a DMA hand-off block for user space).
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/types.h>
#include <linux/pci.h>
#include <linux/io.h>
#include <linux/fs.h>
#include <linux/cdev.h>
#include <linux/device.h>
#include <linux/poll.h>
#include <linux/mm.h>
#include <linux/slab.h>
#include <linux/interrupt.h>
#include <linux/irqdomain.h>
#include <linux/uaccess.h>
#include <linux/mutex.h>
#include <linux/wait.h>
#include <linux/kref.h>

#include "ravlet.h"
#include "ravlet_board.h"
#include "ravlet_devicefs.h"
#include "fpga_pcie.h"

#ifndef PTR_ALIGN
// Module start reserves the device numbers and the hand-off block, then registers the PCI driver;
// probe maps BAR 0, makes the nodes, hooks both interrupt lines to one handler and only then
// publishes the window and starts the board. The handler masks the open CPLD causes it finds,
// queues them as events and wakes the pollers. The single record fpga_pci_dev is shared by the
// handler, the sysfs files and the file operations. Remove frees the interrupts before the
// mappings their handler reads. Mask updates go under cpld_lock, the hand-off pointer under
// fpga_iomem_mutex.
#define PTR_ALIGN(p, a) ((__typeof__(p))ALIGN((unsigned long)(p), (a)))
#endif

#define FPGA_PCIE_HDR  "FPGA_PCIE"
#define FPGA_IOMEM_HDR "FPGA_IOMEM"

#define FPGA_TRACE_ENTER() printk("\0016%s: %s enter\n", FPGA_PCIE_HDR, __func__)
#define FPGA_TRACE_EXIT()  printk("\0016%s: %s exit\n", FPGA_PCIE_HDR, __func__)

struct fpga_pci_dev_t fpga_pci_dev;

int fpga_pcie_majornum;
// Set once the resource is held and cleared when it is given back, so module exit releases just
// what start obtained.
int fpga_pcie_chrdev_allocated;
int fpga_pcie_driver_registered;
DECLARE_WAIT_QUEUE_HEAD(fpga_user_sleep_q);
// Linux interrupt number of the dying-gasp line, 0 while none is requested; the handler compares
// against it and remove tests it before free_irq.
u16 dying_gasp_irq;
u8 dying_gasp_bool;
static DEFINE_MUTEX(fpga_ioctl_mutex);

/* hand-off device */
u8 *fpga_iomemblk;
int fpga_iomem_majornum;
int fpga_iomem_chrdev_allocated;
struct devicefs_entry fpga_iomem_entry;

/* A hand-off block lives while the device holds it or a process maps it:
 * the device's hold goes at remove, each mapping's at its unmap. */
struct fpga_iomem_block {
	// Starts at 1 for the device, and each vma adds one. With two mappings the count is 3; remove
	// makes it 2, so the memory stays until the second unmap.
	struct kref ref;
	void *base;  /* the allocation itself, for kfree */
	u8 *blk;     /* the 4 KiB aligned block */
};
static struct fpga_iomem_block *fpga_iomem_cur; /* the device's block */
static DEFINE_MUTEX(fpga_iomem_mutex);          /* guards fpga_iomem_cur */

/* what probe created, so remove and the unwinding release exactly that */
static unsigned int fpga_sysfs_created;

/* ------------------------------------------------------------------ */
/* DMA hand-off block                                                  */
/* ------------------------------------------------------------------ */

static u32 fpga_iomem_block_bus(const struct fpga_iomem_block *b)
{
	return (u32)(virt_to_phys(b->blk) + PCI_DRAM_OFFSET);
}

static u32 fpga_iomem_bus_addr(void)
{
	u32 bus = 0;

	mutex_lock(&fpga_iomem_mutex);
	if (fpga_iomem_cur)
		bus = fpga_iomem_block_bus(fpga_iomem_cur);
	mutex_unlock(&fpga_iomem_mutex);
	return bus;
}

/* The device's block; fpga_iomem_mutex held. */
static int fpga_iomem_alloc(void)
{
	struct fpga_iomem_block *b = (struct fpga_iomem_block *)kzalloc(sizeof(*b), GFP_KERNEL);
	// The extra page leaves room for the alignment below, and zeroing matters because user space
	// maps this memory. If the record could not be had, base stays NULL and both failures share
	// one branch, where kfree(NULL) does nothing.
	void *base = b ? kzalloc(FPGA_IOMEM_SIZE + PAGE_SIZE, GFP_KERNEL | GFP_DMA) : NULL;

	if (!base) {
		kfree(b);
		printk("\0011%s: kmalloc(iomem) failed (%s)\n", FPGA_IOMEM_HDR, __func__);
		return -ENOMEM;
	}
	kref_init(&b->ref);
	b->base = base;
	// With 4 KiB pages a base ending in 0x100 moves up by 0xF00; the 81920 bytes follow, and 0x100
	// of the 86016 allocated stay unused at the end.
	b->blk = (u8 *)PTR_ALIGN((u8 *)base, PAGE_SIZE);
	fpga_iomem_cur = b;
	fpga_iomemblk = b->blk;
	printk("\0016%s: iomem kmalloc success, size=%d (%s)\n", FPGA_IOMEM_HDR, FPGA_IOMEM_SIZE,
	       __func__);
	return 0;
}

// Runs when the last hold goes. It frees base, not blk, since kfree needs the address that kzalloc
// returned and blk may lie past it.
static void fpga_iomem_release(struct kref *ref)
{
	struct fpga_iomem_block *b = container_of(ref, struct fpga_iomem_block, ref);

	kfree(b->base);
	kfree(b);
}

/* The device lets its block go; mappings keep theirs until unmapped. */
static void fpga_iomem_free(void)
{
	struct fpga_iomem_block *b;

	// Detaching the pointer under the mutex means a second call finds NULL and drops nothing. The
	// put can wait until after the unlock because b still carries the device's hold.
	mutex_lock(&fpga_iomem_mutex);
	b = fpga_iomem_cur;
	fpga_iomem_cur = NULL;
	fpga_iomemblk = NULL;
	mutex_unlock(&fpga_iomem_mutex);
	if (b)
		kref_put(&b->ref, fpga_iomem_release);
}

// The kernel calls this when a mapping is duplicated, by fork or by a split, but not for the first
// mmap, which takes its hold in fpga_iomem_mmap.
static void fpga_iomem_vma_open(struct vm_area_struct *vma)
{
	struct fpga_iomem_block *b = (struct fpga_iomem_block *)vma->vm_private_data;

	kref_get(&b->ref);
}

static void fpga_iomem_vma_close(struct vm_area_struct *vma)
{
	struct fpga_iomem_block *b = (struct fpga_iomem_block *)vma->vm_private_data;

	kref_put(&b->ref, fpga_iomem_release);
}

static const struct vm_operations_struct fpga_iomem_vm_ops = {
	.open = fpga_iomem_vma_open,
	.close = fpga_iomem_vma_close,
};

static int fpga_iomem_init(void)
{
	dev_t dev;
	int ret;

	ret = alloc_chrdev_region(&dev, 0, 1, "tulvane");
	if (ret < 0) {
		printk("\0011%s: alloc_chrdev_region failed %d (%s)\n", FPGA_IOMEM_HDR, ret, __func__);
		return -ENODEV;
	}
	fpga_iomem_majornum = MAJOR(dev);
	fpga_iomem_chrdev_allocated = 1;
	mutex_lock(&fpga_iomem_mutex);
	ret = fpga_iomem_alloc();
	mutex_unlock(&fpga_iomem_mutex);
	if (ret) {
		printk("\0011%s: alloc fpga iomemory failed %d (%s)\n", FPGA_IOMEM_HDR, ret, __func__);
		return ret;
	}
	return 0;
}

static void fpga_iomem_exit(void)
{
	fpga_iomem_free();
	if (fpga_iomem_chrdev_allocated) {
		unregister_chrdev_region(MKDEV(fpga_iomem_majornum, 0), 1);
		fpga_iomem_chrdev_allocated = 0;
	}
}

// Stamps the first three 4 KiB steps with marker, zero, bus address, marker. Step 1 has 0x11111111
// at byte 4096, the address at 4104 and 0x22222222 at 4108. The caller holds fpga_iomem_mutex.
static void fpga_iomem_put_markers(u8 *blk, u32 bus)
{
	static const u32 markers[3][2] = {
		{ 0xAAAAAAAA, 0x88888888 },
		{ 0x11111111, 0x22222222 },
		{ 0x33333333, 0x44444444 },
	};
	unsigned int i;

	for (i = 0; i < 3; i++) {
		__be32 *w = (__be32 *)(blk + i * 4096);

		// Stored big-endian whatever the CPU's order, while fpga_iomem_read fills its words in CPU
		// order.
		w[0] = cpu_to_be32(markers[i][0]);
		w[1] = cpu_to_be32(0);
		w[2] = cpu_to_be32(bus);
		w[3] = cpu_to_be32(markers[i][1]);
	}
}

static int fpga_iomem_mmap(struct file *file, struct vm_area_struct *vma)
{
	unsigned long len = vma->vm_end - vma->vm_start;
	unsigned int major = imajor(file_inode(file));
	struct fpga_iomem_block *b;
	unsigned long pfn;
	u32 *w;
	int ret;

	if ((int)major != fpga_iomem_majornum) {
		printk("\0011%s invalid major %d, expected %d (%s)\n", FPGA_IOMEM_HDR, major,
		       fpga_iomem_majornum, __func__);
		return -ENODEV;
	}
	/* Always the whole aligned block: the markers at 4096 and 8192 must
	 * lie inside it whatever length the first caller asked for. */
	mutex_lock(&fpga_iomem_mutex);
	// There is no block if allocation failed at module start, or after remove or a failed probe
	// dropped it; the next mmap then makes a new one.
	if (!fpga_iomem_cur) {
		ret = fpga_iomem_alloc();
		if (ret) {
			mutex_unlock(&fpga_iomem_mutex);
			printk("\0011%s: alloc fpga iomemory failed %d (%s)\n", FPGA_IOMEM_HDR, ret,
			       __func__);
			return ret;
		}
	}
	b = fpga_iomem_cur;
	kref_get(&b->ref);   /* the mapping's hold */
	mutex_unlock(&fpga_iomem_mutex);

	if (len & (PAGE_SIZE - 1)) {
		len = PAGE_ALIGN(len);
		printk("\0016%s:fpga malloc rounded size is %d (%s)\n", FPGA_IOMEM_HDR, (int)len,
		       __func__);
	}
	// Compared after rounding, so the mapping cannot run past the block: 81920 bytes, or 20 pages
	// of 4 KiB, is the most that is accepted.
	if (len > FPGA_IOMEM_SIZE) {
		ret = -ENODEV;
		goto err_put;
	}
	vma->vm_flags |= VM_IO | VM_DONTEXPAND | VM_DONTDUMP;
	vma->vm_page_prot = pgprot_noncached(vma->vm_page_prot);
	pfn = (unsigned long)(virt_to_phys(b->blk) >> PAGE_SHIFT);
	if (remap_pfn_range(vma, vma->vm_start, pfn, len, vma->vm_page_prot)) {
		printk("\0011%s: fpga malloc remap_pfn_range error (%s)\n", FPGA_IOMEM_HDR, __func__);
		ret = -EAGAIN;
		goto err_put;
	}
	// The close handler is attached only after the remap has succeeded. A failed mmap gets no
	// close call, so err_put drops the hold itself and it is never dropped twice.
	vma->vm_private_data = b;
	vma->vm_ops = &fpga_iomem_vm_ops;
	/* mappings of one block share it: their marker writes one at a time */
	mutex_lock(&fpga_iomem_mutex);
	fpga_iomem_put_markers(b->blk, fpga_iomem_block_bus(b));
	w = (u32 *)b->blk;
	printk("\0016fpga malloc: 0x%x memfn:0x%x v2p:0x%x\n", (u32)(uintptr_t)b->blk,
	       (u32)pfn, (u32)virt_to_phys(b->blk));
	printk("\0016%s:fpga malloc: 0x%x 0x%x 0x%x 0x%x 0x%x \n", FPGA_IOMEM_HDR,
	       (u32)(uintptr_t)b->blk, w[0], w[1], w[2], w[3]);
	mutex_unlock(&fpga_iomem_mutex);
	return 0;

err_put:
	kref_put(&b->ref, fpga_iomem_release);
	return ret;
}

static ssize_t fpga_iomem_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct tulvane_handoff h;
	// A short count gets just the leading bytes: 8 bytes give head and zero. The file position is
	// not used, so each read starts again at head.
	size_t n = count < sizeof(h) ? count : sizeof(h);

	(void)file;
	(void)ppos;
	h.head = 0xAAAAAAAA;
	h.zero = 0;
	h.bus_addr = fpga_iomem_bus_addr();
	h.tail = 0x88888888;
	if (copy_to_user(buf, &h, n)) {
		printk("\0011handoff fpga copy_to_user failed\n");
		return -EFAULT;
	}
	return (ssize_t)n;
}

const struct file_operations fpga_iomem_devfops = {
	.owner = THIS_MODULE,
	.read = fpga_iomem_read,
	.mmap = fpga_iomem_mmap,
};

/* ------------------------------------------------------------------ */
/* /dev/cpldpcie                                                       */
/* ------------------------------------------------------------------ */

static unsigned int fpga_pcie_poll(struct file *file, struct poll_table_struct *wait)
{
	// Joining the queue comes before the flag test, so an interrupt that arrives in between still
	// wakes the caller.
	poll_wait(file, &fpga_user_sleep_q, wait);
	if (fpga_pci_dev.flag) {
		// Reporting uses up the flag: one positive poll stands for all interrupts since the last
		// one.
		fpga_pci_dev.flag = 0;
		return POLLIN | POLLRDNORM;
	}
	return 0;
}

static long fpga_pcie_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	(void)cmd;
	(void)arg;
	mutex_lock(&fpga_ioctl_mutex);
	printk("\0016%s(fpga%d): ioctl completed (%s)\n", FPGA_PCIE_HDR, iminor(file_inode(file)),
	       __func__);
	mutex_unlock(&fpga_ioctl_mutex);
	return 0;
}

static long fpga_pcie_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	(void)cmd;
	(void)arg;
	printk("\0016%s(fpga%d): ioctl completed (%s)\n", FPGA_PCIE_HDR, iminor(file_inode(file)),
	       __func__);
	return 0;
}

static int fpga_pcie_mmap(struct file *file, struct vm_area_struct *vma)
{
	unsigned long len = vma->vm_end - vma->vm_start;
	unsigned int major = imajor(file_inode(file));

	if ((int)major != fpga_pcie_majornum) {
		printk("\0011%s: invalid major %d, expected: %d (%s)\n", FPGA_PCIE_HDR, major,
		       fpga_pcie_majornum, __func__);
		return -ENODEV;
	}
	if (len > fpga_pci_dev.mmio_len) {
		printk("\0011%s(%s): invalid size 0x%08x expected 0x%08x (%s)\n", FPGA_PCIE_HDR,
		       fpga_pci_dev.label, (u32)len, fpga_pci_dev.mmio_len, __func__);
		return -ENODEV;
	}
	if (len & (PAGE_SIZE - 1)) {
		len = PAGE_ALIGN(len);
		printk("\0011%s(%s): rounded size to %d (%s)\n", FPGA_PCIE_HDR, fpga_pci_dev.label,
		       (int)len, __func__);
	}
	vma->vm_flags |= VM_IO | VM_DONTEXPAND | VM_DONTDUMP;
	vma->vm_page_prot = pgprot_noncached(vma->vm_page_prot);
	if (remap_pfn_range(vma, vma->vm_start, fpga_pci_dev.mmio_start >> PAGE_SHIFT, len,
			    vma->vm_page_prot)) {
		printk("\0011%s(%s): remap_pfn_range error (%s)\n", FPGA_PCIE_HDR, fpga_pci_dev.label,
		       __func__);
		return -EAGAIN;
	}
	return 0;
}

const struct file_operations fpga_pcie_devfops = {
	.owner = THIS_MODULE,
	.poll = fpga_pcie_poll,
	.unlocked_ioctl = fpga_pcie_ioctl,
	.compat_ioctl = fpga_pcie_compat_ioctl,
	.mmap = fpga_pcie_mmap,
};

/* ------------------------------------------------------------------ */
/* Interrupt handler (MSI and dying gasp)                              */
/* ------------------------------------------------------------------ */

static inline u32 fpga_cpld_rd(struct fpga_pci_dev_t *fdev, u32 off)
{
	// Goes through the handler's own mapping and not cpld_iomem, which may still be unset when
	// probe requests the interrupts.
	return cpld_read(fdev->cpld_regs + off);
}

static inline void fpga_cpld_wr(struct fpga_pci_dev_t *fdev, u32 off, u32 v)
{
	cpld_write(fdev->cpld_regs + off, v);
}

// Tells its two lines apart by irq number. For the MSI it looks at chassis causes, then local
// ones, and takes an interrupt with neither open as the FPGA's own. Events are queued before the
// wake-up, so that a woken poller finds them. It also runs in process context, from
// reg_test_msi_show.
irqreturn_t fpga_msi_interrupt(int irq, void *dev_id)
{
	struct fpga_pci_dev_t *fdev = (struct fpga_pci_dev_t *)dev_id;
	unsigned long flags;
	u32 s, m;

	if (!fdev) {
		printk("\0011\n%s: fpga device irq %d null device\n", FPGA_PCIE_HDR, irq);
		return IRQ_NONE;
	}
	if (!fdev->pdev) {
		printk("\0011\n%s: fpga pdev irq %d null device\n", FPGA_PCIE_HDR, irq);
		return IRQ_NONE;
	}
	// The nonzero test keeps 0, meaning no line requested, from matching. The event carries status
	// 0 because no cause register is read for this line.
	if (dying_gasp_irq && irq == (int)dying_gasp_irq) {
		dying_gasp_bool = 1;
		cpld_core_interrupt_enqueue(CPLD_EVENT_LOCAL, 0, 0);
		wake_up_interruptible(&cpld_user_sleep_q);
		return IRQ_HANDLED;
	}
	if (irq != (int)fdev->pdev->irq) {
		printk("\0011\n%s: unexpected fpga irq %d\n", FPGA_PCIE_HDR, irq);
		return IRQ_NONE;
	}

	/* Only open causes count: a cause stays masked but pending until user
	 * space clears it, and must not be taken for a new one meanwhile. */

	/* chassis (fan and power supply) causes first */
	s = fpga_cpld_rd(fdev, CPLD_REG_QVP_CHASINT_STATUS) &
	    ~fpga_cpld_rd(fdev, CPLD_REG_QVP_CHASINT_MASK);
	// With status 0x00C00000 and mask 0x00400000, s is 0x00800000; the mask becomes 0x00C00000 and
	// only bit 23 goes into the event.
	if (s) {
		CPLD_NOTICE("\nhandle  fan and ps irq %x\n", s);
		// The mask is read again under the lock, so a bit that another holder changed since the
		// test is not written back with its old value.
		spin_lock_irqsave(&cpld_lock, flags);
		fpga_cpld_wr(fdev, CPLD_REG_QVP_CHASINT_MASK,
			     fpga_cpld_rd(fdev, CPLD_REG_QVP_CHASINT_MASK) | s);
		spin_unlock_irqrestore(&cpld_lock, flags);
		cpld_core_interrupt_enqueue(CPLD_EVENT_CHASSIS, s, 0);
		wake_up_interruptible(&cpld_user_sleep_q);
		return IRQ_HANDLED;
	}

	if (!(fpga_cpld_rd(fdev, CPLD_REG_LOCINT_STATUS) &
	      ~fpga_cpld_rd(fdev, CPLD_REG_LOCINT_MASK))) {
		/* an interrupt of the FPGA itself */
		fdev->flag = 1;
		wake_up_interruptible(&fpga_user_sleep_q);
		return IRQ_NONE;
	}

	CPLD_NOTICE("\nhandle  fpga local irq \n");
	spin_lock_irqsave(&cpld_lock, flags);
	// Both registers are read anew inside the lock, as the test above ran without it. m keeps the
	// mask from before this interrupt, for the acknowledge step below to put back.
	m = fpga_cpld_rd(fdev, CPLD_REG_LOCINT_MASK);
	s = fpga_cpld_rd(fdev, CPLD_REG_LOCINT_STATUS) & ~m;
	fpga_cpld_wr(fdev, CPLD_REG_LOCINT_MASK, s | m);
	spin_unlock_irqrestore(&cpld_lock, flags);

	if (s & CPLD_LOCINT_VIRTUAL_FRU) {
		spin_lock_irqsave(&cpld_virtual_ctx_lock, flags);
		if (cpld_virtual_cc_ctx)
			cpld_virtual_cc_ctx->event = 1;
		spin_unlock_irqrestore(&cpld_virtual_ctx_lock, flags);
		// Subtype 30 gets the cause in the common queue as well; with other subtypes it shows only
		// in the context's event field.
		if (zovp_subtype == 30) {
			cpld_core_interrupt_enqueue(CPLD_EVENT_LOCAL, s, 0);
			/* /dev/cpld pollers must see the event they can read */
			wake_up_interruptible(&cpld_user_sleep_q);
		}
		wake_up_interruptible(&cpld_virtual_cc_user_sleep_q);
		return IRQ_HANDLED;
	}
	if (s & CPLD_LOCINT_ACK) {
		spin_lock_irqsave(&cpld_lock, flags);
		// Acknowledged while still masked, then reopened: with m = 0x3 and s = 0x00100000 the mask
		// goes from 0x00100003 back to 0x3. The opposite order would open the cause while it is
		// still pending.
		fpga_cpld_wr(fdev, CPLD_REG_LOCINT_STATUS, CPLD_LOCINT_ACK);
		fpga_cpld_wr(fdev, CPLD_REG_LOCINT_MASK, m);
		spin_unlock_irqrestore(&cpld_lock, flags);
	}
	cpld_core_interrupt_enqueue(CPLD_EVENT_LOCAL, s, 0);
	wake_up_interruptible(&cpld_user_sleep_q);
	return s ? IRQ_HANDLED : IRQ_NONE;
}

/* ------------------------------------------------------------------ */
/* sysfs files of the FPGA's PCI device                                */
/* ------------------------------------------------------------------ */

static ssize_t reg_version_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)dev;
	(void)attr;
	if (!fpga_pci_dev.fpga_regs)
		return -ENODEV;
	return sprintf(buf, "fpga version: %08X\n", ioread32(fpga_pci_dev.fpga_regs + 0));
}

static ssize_t reg_scratch_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)dev;
	(void)attr;
	if (!fpga_pci_dev.fpga_regs)
		return -ENODEV;
	// fpga_regs points to 32-bit words, so + 1 is byte offset 4.
	return sprintf(buf, "scratch: %08X\n", ioread32(fpga_pci_dev.fpga_regs + 1));
}

static ssize_t reg_scratch_store(struct device *dev, struct device_attribute *attr,
				 const char *buf, size_t count)
{
	unsigned long v;

	(void)dev;
	(void)attr;
	if (!fpga_pci_dev.fpga_regs)
		return -ENODEV;
	// The text is hex, with or without 0x, and may end in a newline. The range test matters where
	// long has 64 bits: 1FFFFFFFF is refused, not cut to FFFFFFFF.
	if (kstrtoul(buf, 16, &v) || v > 0xFFFFFFFFul)
		return -EINVAL;
	iowrite32((u32)v, fpga_pci_dev.fpga_regs + 1);
	return (ssize_t)count;
}

static ssize_t reg_test_msi_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)dev;
	(void)attr;
	if (!fpga_pci_dev.pdev || !fpga_pci_dev.cpld_regs)
		return -ENODEV;
	// Passing the MSI's own number gets past the handler's irq check, so an open cause is handled
	// as if the interrupt had come.
	fpga_msi_interrupt((int)fpga_pci_dev.pdev->irq, &fpga_pci_dev);
	return sprintf(buf, "test msi interrupt\n");
}

/* Reading reg_test_msi runs the interrupt handler: owner only. */
static DEVICE_ATTR(reg_version, 0444, reg_version_show, NULL);
static DEVICE_ATTR(reg_scratch, 0644, reg_scratch_show, reg_scratch_store);
static DEVICE_ATTR(reg_test_msi, 0400, reg_test_msi_show, NULL);

static struct device_attribute *const fpga_attrs[] = {
	&dev_attr_reg_version,
	&dev_attr_reg_scratch,
	&dev_attr_reg_test_msi,
};

// A file that cannot be created is skipped and probe goes on. Bit i stands for fpga_attrs[i]: if
// only the second fails, the set is 0x5 and remove leaves that one out.
static void fpga_sysfs_create(struct pci_dev *pdev)
{
	unsigned int i;

	fpga_sysfs_created = 0;
	for (i = 0; i < ARRAY_SIZE(fpga_attrs); i++)
		if (!device_create_file(&pdev->dev, fpga_attrs[i]))
			fpga_sysfs_created |= 1u << i;
}

static void fpga_sysfs_remove(struct pci_dev *pdev)
{
	unsigned int i;

	for (i = 0; i < ARRAY_SIZE(fpga_attrs); i++)
		if (fpga_sysfs_created & (1u << i))
			device_remove_file(&pdev->dev, fpga_attrs[i]);
	fpga_sysfs_created = 0;
}

/* ------------------------------------------------------------------ */
/* Probe and remove                                                    */
/* ------------------------------------------------------------------ */

static void fpga_unmap(void)
{
	// Clearing each pointer makes a repeated call do nothing and lets the sysfs files answer
	// -ENODEV. cpld_iomem is a separate mapping and is left alone.
	if (fpga_pci_dev.cpld_regs) {
		iounmap(fpga_pci_dev.cpld_regs);
		fpga_pci_dev.cpld_regs = NULL;
	}
	if (fpga_pci_dev.fpga_regs) {
		iounmap(fpga_pci_dev.fpga_regs);
		fpga_pci_dev.fpga_regs = NULL;
	}
}

static int fpga_create_node(struct devicefs_entry *e, const char *name, int major,
			    const struct file_operations *fops)
{
	memset(e, 0, sizeof(*e));
	snprintf(e->name, 10, "%s", name);
	e->devt = MKDEV(major, 0);
	e->fops = fops;
	cdev_init(&e->cdev, fops);
	e->cdev.owner = THIS_MODULE;
	return fpga_create_devicefs(e);
}

// Works through cpld_iomem, so the window must have been published first. In a mask register a
// cleared bit opens the cause.
static void fpga_clear_bits(u32 off, u32 bits)
{
	unsigned long flags;

	spin_lock_irqsave(&cpld_lock, flags);
	cpld_write(cpld_reg(off), cpld_read(cpld_reg(off)) & ~bits);
	spin_unlock_irqrestore(&cpld_lock, flags);
}

static void fpga_start_board(void)
{
	// Relies on the subtype that probe has settled just before. On the listed boards the causes
	// are opened before the start register is written; a local mask of 0xFFFFFFFF becomes
	// 0xFFFFFFC3.
	switch (zovp_subtype) {
	case 26:
	case 27:
	case 28:
	case 30:
		fpga_clear_bits(CPLD_REG_QVP_CHASINT_MASK, 0x00C00000); /* bits 22-23 */
		fpga_clear_bits(CPLD_REG_LOCINT_MASK, 0x0000003C);      /* bits 2-5 */
		fpga_clear_bits(CPLD_REG_LED_CONTROL, 0x01000000);      /* bit 24 */
		break;
	default:
		break;
	}
	cpld_write(cpld_reg(CPLD_REG_FPGA_START), 1);
}

/* Physical start of the window that cpld_iomem maps. */
static phys_addr_t cpld_iomem_phys;

// The record has to be filled before the interrupts are requested, as the handler may read it at
// once, and the board is started when both lines have their handler. On failure the labels at the
// end release what was taken, newest first. The sysfs files come after the last step that can
// fail.
int fpga_pcie_probe(struct pci_dev *pdev, const struct pci_device_id *id)
{
	resource_size_t start, len;
	int virq;
	int ret;

	(void)id;
	FPGA_TRACE_ENTER();
	init_waitqueue_head(&fpga_user_sleep_q);

	ret = pci_enable_device(pdev);
	if (ret) {
		printk("\0011%s: pci_enable_device failed %d (%s)\n", FPGA_PCIE_HDR, ret, __func__);
		printk("\0011%s: fpga_pci_enable failed: %d (%s)\n", FPGA_PCIE_HDR, ret, __func__);
		return ret;
	}

	start = pci_resource_start(pdev, 0);
	len = pci_resource_len(pdev, 0);
	CPLD_TRACE("fpga mmio_start=%lx fpga mmio_len=%lx\n", (unsigned long)start,
		   (unsigned long)len);

	// This mapping covers the FPGA's own registers, the next one the whole BAR with these same
	// bytes. If either fails, the NULL tests in fpga_unmap release just the one that exists.
	fpga_pci_dev.fpga_regs = (u32 __iomem *)ioremap(start, FPGA_REGS_SIZE);
	if (!fpga_pci_dev.fpga_regs) {
		ret = -EFAULT;
		goto err_map;
	}
	printk("\0011%s: FPGA VERSION [%x]", FPGA_PCIE_HDR, ioread32(fpga_pci_dev.fpga_regs));
	fpga_pci_dev.cpld_regs = (u8 __iomem *)ioremap(start, len);
	if (!fpga_pci_dev.cpld_regs) {
		ret = -EFAULT;
		goto err_map;
	}

	fpga_pci_dev.pdev = pdev;
	fpga_pci_dev.mmio_start = (u32)start;
	fpga_pci_dev.mmio_len = (u32)len;
	pci_set_drvdata(pdev, &fpga_pci_dev);
	// An MSI is a memory write by the device, so it needs bus mastering just as DMA does.
	pci_set_master(pdev);

	ret = fpga_create_node(&fpga_pci_dev.entry, "cpldpcie", fpga_pcie_majornum,
			       &fpga_pcie_devfops);
	if (ret) {
		printk("\0011%s(%s): fpga_create_devicefs(pci) failed: %d (%s)\n", FPGA_PCIE_HDR,
		       fpga_pci_dev.label, ret, __func__);
		printk("\0011%s: fpga_pci_create_device failed: %d (%s)\n", FPGA_PCIE_HDR, ret,
		       __func__);
		goto err_destroy_pcie_node;
	}

	ret = fpga_create_node(&fpga_iomem_entry, "tulvane", fpga_iomem_majornum,
			       &fpga_iomem_devfops);
	if (ret) {
		printk("\0011%s(%s): fpga_create_devicefs(iomem) failed: %d (%s)\n", FPGA_PCIE_HDR,
		       fpga_pci_dev.label, ret, __func__);
		goto err_destroy_iomem_node;
	}

	// Replaces pdev->irq with the MSI's number, so request_irq has to follow; for the same reason
	// the irq is freed before MSI is disabled.
	ret = pci_enable_msi(pdev);
	if (ret) {
		printk("\0011\n%s: (%d) failed to enable MSI\n", FPGA_PCIE_HDR, ret);
		goto err_destroy_iomem_node;
	}

	ret = request_irq(pdev->irq, fpga_msi_interrupt, IRQF_SHARED, "fpga_msi", &fpga_pci_dev);
	if (ret) {
		printk("\0011\n%s: failed to request irq %u\n", FPGA_PCIE_HDR, pdev->irq);
		ret = -EFAULT;
		goto err_msi_irq;
	}

	/* known before the line is live, so its first interrupt is ours */
	virq = (int)irq_find_mapping(NULL, FPGA_DYING_GASP_HWIRQ);
	dying_gasp_irq = (u16)virq;
	// A missing mapping gives virq 0, which becomes -EINVAL with no request made, and the whole
	// probe fails. IRQF_NO_THREAD keeps the handler in hard interrupt context even when the kernel
	// forces threading.
	ret = virq ? request_irq((unsigned int)virq, fpga_msi_interrupt, IRQF_NO_THREAD,
				 "fpga_msi", &fpga_pci_dev) : -EINVAL;
	if (ret) {
		printk("\0011\n%s: failed to request irq %u\n", FPGA_PCIE_HDR, (unsigned int)virq);
		dying_gasp_irq = 0;
		ret = -EFAULT;
		goto err_gasp_irq;
	}

	/* The published window outlives this driver: other modules keep the
	 * pointer. A later probe of the same window keeps that mapping. */
	if (!cpld_iomem || cpld_iomem_phys != start) {
		// A mapping of its own, since cpld_regs is undone at remove. If it fails, probe still
		// succeeds, but the identity is not decoded and the board is not started.
		u8 __iomem *p = (u8 __iomem *)ioremap(start, len);

		if (p) {
			cpld_iomem = p;
			cpld_iomem_phys = start;
			zovp_cpldp = (decltype(zovp_cpldp))p;
		}
	}
	if (cpld_iomem && cpld_iomem_phys == start) {
		/* the CPLD's identity word rewrites the board identity data */
		u32 v = cpld_read(cpld_reg(CPLD_REG_BOARD_ID));

		CPLD_TRACE("CP Board type - %X\n", v);
		if (v != CPLD_BOARD_ID_NONE) {
			// Take 0x0100001E: bits 4-7 give class 0x10, or 16. Bits 24-31 moved down by 20 give
			// 0x10, and with the low digit 0xE the subtype is 0x1E, or 30.
			zovp_bdtype = v & 0xF0;
			zovp_subtype = ((v >> 20) & 0xFF0) | (v & 0xF);
			zovp_gbdtype = v & 0xF0;
			CPLD_TRACE("cpld_qvp_driver: zovp_subtype = %X\n", (u32)zovp_subtype);
			CPLD_TRACE("cpld_qvp_driver: zovp_bdtype  = %X\n", (u32)zovp_bdtype);
		}
		fpga_start_board();
	} else {
		CPLD_TRACE("CPLD IOMEM not initialed\n");
	}

	fpga_sysfs_create(pdev);
	FPGA_TRACE_EXIT();
	return 0;

err_gasp_irq:
	free_irq(pdev->irq, &fpga_pci_dev);
err_msi_irq:
	pci_disable_msi(pdev);
	/* a failed create still leaves its entry to destroy */
err_destroy_iomem_node:
	fpga_destroy_devicefs(&fpga_iomem_entry);
	fpga_iomem_entry.devt = 0;
err_destroy_pcie_node:
	fpga_destroy_devicefs(&fpga_pci_dev.entry);
	fpga_pci_dev.entry.devt = 0;
	pci_set_drvdata(pdev, NULL);
	fpga_pci_dev.pdev = NULL;
	fpga_pci_dev.mmio_start = 0;
	fpga_pci_dev.mmio_len = 0;
	fpga_unmap();
	fpga_iomem_free();
	pci_disable_device(pdev);
	return ret;
err_map:
	printk("\0011%s: ioremap error (%s)\n", FPGA_PCIE_HDR, __func__);
	printk("\0011%s: fpga_pci_enable failed: %d (%s)\n", FPGA_PCIE_HDR, ret, __func__);
	fpga_unmap();
	fpga_iomem_free();
	pci_disable_device(pdev);
	return ret;
}

void fpga_pcie_remove(struct pci_dev *pdev)
{
	FPGA_TRACE_ENTER();
	/* sysfs first: reg_test_msi runs the handler, the reg_* files read
	 * the mappings */
	fpga_sysfs_remove(pdev);
	// free_irq waits for a running handler to finish, so once both lines are freed no interrupt
	// can use the record or the registers that are cleared below.
	free_irq(pdev->irq, &fpga_pci_dev);
	if (dying_gasp_irq) {
		free_irq(dying_gasp_irq, &fpga_pci_dev);
		dying_gasp_irq = 0;
	}
	pci_disable_msi(pdev);
	fpga_destroy_devicefs(&fpga_pci_dev.entry);
	fpga_pci_dev.entry.devt = 0;
	fpga_iomem_free();
	fpga_destroy_devicefs(&fpga_iomem_entry);
	fpga_iomem_entry.devt = 0;
	printk("\0016%s: %s iomem destroyed\n", FPGA_IOMEM_HDR, __func__);
	pci_set_drvdata(pdev, NULL);
	fpga_pci_dev.pdev = NULL;
	fpga_pci_dev.mmio_start = 0;
	fpga_pci_dev.mmio_len = 0;
	fpga_unmap();
	pci_disable_device(pdev);
	FPGA_TRACE_EXIT();
}

static const struct pci_device_id fpga_pcie_ids[] = {
	{ PCI_DEVICE(PCI_VENDOR_ID_VEXMOR, FPGA_PCI_DEVICE_ID) },
	{ 0, },
};
MODULE_DEVICE_TABLE(pci, fpga_pcie_ids);

struct pci_driver fpga_pcie_driver = {
	.name = "cpldpcie",
	.id_table = fpga_pcie_ids,
	.probe = fpga_pcie_probe,
	.remove = fpga_pcie_remove,
};

/* ------------------------------------------------------------------ */
/* Module start and stop of the FPGA part                              */
/* ------------------------------------------------------------------ */

int fpga_pcie_init_module(void)
{
	dev_t dev;
	int ret;

	FPGA_TRACE_ENTER();
	memset(&fpga_pci_dev, 0, sizeof(fpga_pci_dev));
	snprintf(fpga_pci_dev.label, sizeof(fpga_pci_dev.label), "fpga0");

	ret = alloc_chrdev_region(&dev, 0, 1, "cpldpcie");
	if (ret < 0) {
		printk("\0011%s: alloc_chrdev_region failed %d (%s)\n", FPGA_PCIE_HDR, ret, __func__);
		return -ENODEV;
	}
	fpga_pcie_majornum = MAJOR(dev);
	fpga_pcie_chrdev_allocated = 1;

	/* the hand-off device's failure does not stop the FPGA driver; the
	 * block is then allocated by the first mmap */
	fpga_iomem_init();

	// Probe may run inside this call if the device is already present, so the major numbers must
	// be set by now. Success does not mean that a device was found.
	ret = pci_register_driver(&fpga_pcie_driver);
	if (ret) {
		printk("\0011%s: pci_register_driver failed %d (%s)\n", FPGA_PCIE_HDR, ret, __func__);
		fpga_iomem_exit();
		unregister_chrdev_region(MKDEV(fpga_pcie_majornum, 0), 1);
		fpga_pcie_chrdev_allocated = 0;
		return -ENODEV;
	}
	fpga_pcie_driver_registered = 1;
	printk("\0016%s: %s err:%d exit\n", FPGA_PCIE_HDR, __func__, ret);
	return 0;
}

void fpga_pcie_exit_module(void)
{
	FPGA_TRACE_ENTER();
	if (fpga_pcie_driver_registered) {
		// Calls remove for a bound device, so the nodes are gone before their device numbers are
		// given back below.
		pci_unregister_driver(&fpga_pcie_driver);
		fpga_pcie_driver_registered = 0;
	}
	/* remove has unmapped the FPGA registers; nothing is left mapped
	 * unless no device was ever probed */
	fpga_unmap();
	if (fpga_pcie_chrdev_allocated) {
		unregister_chrdev_region(MKDEV(fpga_pcie_majornum, 0), 1);
		fpga_pcie_chrdev_allocated = 0;
	}
	fpga_iomem_exit();
	FPGA_TRACE_EXIT();
}
