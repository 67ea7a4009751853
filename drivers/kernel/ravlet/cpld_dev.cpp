/*
 * ravlet: platform driver of the board controller and its misc nodes.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/types.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/poll.h>
#include <linux/slab.h>
#include <linux/mm.h>
#include <linux/ioport.h>
#include <linux/miscdevice.h>
#include <linux/platform_device.h>
#include <linux/spinlock.h>
#include <linux/wait.h>
#include <asm/pgtable.h>

#include "ravlet.h"
#include "fpga_pcie.h"
#include "cpld_dev.h"

#define CPLD_PCIE_HDR "CPLD_PCIE"

struct platform_device *cpld_platform_dev;
struct platform_device *cpld_virtual_cc_dev;
struct platform_device *cpld_virtual_fp_dev;
// Holds the outcome of the last probe, because registering a platform driver does not report a
// failed probe. It stays -ENODEV until a probe has run.
int cpld_probe_result = -ENODEV;

#define CPLD_MEM(s, e) { (s), (e), "cpld", IORESOURCE_MEM, NULL, NULL, NULL }
#define CPLD_IRQ(n)    { (n), (n), "cpld", IORESOURCE_IRQ, NULL, NULL, NULL }

// Resource ends are inclusive, hence the - 1 on the window; an interrupt is a range whose start
// and end are the same number.
const struct resource cpld_resources[CPLD_PLATFORM_NRES] = {
	CPLD_MEM(CPLD_PLATFORM_MEM_BASE, CPLD_PLATFORM_MEM_BASE + CPLD_WINDOW_SIZE - 1),
	CPLD_IRQ(0),
	CPLD_IRQ(5),
	CPLD_IRQ(6),
	CPLD_IRQ(7),
	CPLD_MEM(0, ~(resource_size_t)0),
	CPLD_IRQ(0),
	CPLD_IRQ(0),
	CPLD_IRQ(0),
};

/* ---- open and release ---- */

static int cpld_claim_virtual(struct cpld_context **slot, struct cpld_context *ctx)
{
	unsigned long flags;
	// Becomes 1 for the opener that finds the slot empty. On 0 the context was not stored, and the
	// caller still has to free it.
	int won = 0;

	/* test and claim in one step, under the lock the interrupt handler
	 * takes to set the holder's event */
	spin_lock_irqsave(&cpld_virtual_ctx_lock, flags);
	if (!*slot) {
		*slot = ctx;
		won = 1;
	}
	spin_unlock_irqrestore(&cpld_virtual_ctx_lock, flags);
	return won;
}

int cpld_open(struct inode *inode, struct file *file)
{
	struct cpld_context *ctx;
	// The low 20 bits of a kernel device number are the minor.
	unsigned int minor = (unsigned int)(inode->i_rdev & 0xFFFFF);

	ctx = (struct cpld_context *)kzalloc(sizeof(*ctx), GFP_KERNEL);
	if (!ctx) {
		CPLD_ERR("failed to allocate context\n");
		return -ENOMEM;
	}
	ctx->event = 0;
	switch (minor) {
	case CPLD_MINOR:
		// waitq stays null for this node, as cpld_poll sleeps on the shared cpld_user_sleep_q
		// instead.
		ctx->dev = cpld_platform_dev;
		break;
	case CPLD_VIRTUAL_CC_MINOR:
		ctx->dev = cpld_virtual_cc_dev;
		// Set before the claim, because a claimed context is at once visible to the interrupt
		// handler.
		ctx->waitq = &cpld_virtual_cc_user_sleep_q;
		if (!cpld_claim_virtual(&cpld_virtual_cc_ctx, ctx)) {
			CPLD_ERR("Virtual CC IRQ already used");
			kfree(ctx);
			return -ENOSPC;
		}
		break;
	case CPLD_VIRTUAL_FP_MINOR:
		ctx->dev = cpld_virtual_fp_dev;
		ctx->waitq = &cpld_virtual_fp_user_sleep_q;
		if (!cpld_claim_virtual(&cpld_virtual_fp_ctx, ctx)) {
			CPLD_ERR("Virtual FP IRQ already used");
			kfree(ctx);
			return -ENOSPC;
		}
		break;
	default:
		CPLD_ERR("invalid device minor number: %d\n", (int)minor);
		kfree(ctx);
		return -EINVAL;
	}
	// Reached on success alone. The kernel does not call release for a failed open, which is why
	// the error paths above free the context themselves.
	file->private_data = ctx;
	return 0;
}

int cpld_release(struct inode *inode, struct file *file)
{
	struct cpld_context *ctx = (struct cpld_context *)file->private_data;
	unsigned long flags;

	(void)inode;
	if (!ctx) {
		CPLD_ERR("null context passed to release\n");
		return -ENODEV;
	}
	// The context is taken out of its slot under the lock before it is freed, so the interrupt
	// handler cannot set an event in freed memory. A context of the plain node matches neither
	// slot.
	spin_lock_irqsave(&cpld_virtual_ctx_lock, flags);
	if (cpld_virtual_cc_ctx == ctx)
		cpld_virtual_cc_ctx = NULL;
	if (cpld_virtual_fp_ctx == ctx)
		cpld_virtual_fp_ctx = NULL;
	spin_unlock_irqrestore(&cpld_virtual_ctx_lock, flags);
	ctx->dev = NULL;
	file->private_data = NULL;
	kfree(ctx);
	return 0;
}

/* ---- poll ---- */

unsigned int cpld_virtual_fru_poll(struct file *file, struct poll_table_struct *wait)
{
	struct cpld_context *ctx = file ? (struct cpld_context *)file->private_data : NULL;
	unsigned long flags;
	u32 event;

	if (!ctx) {
		CPLD_ERR("null context passed poll\n");
		return POLLERR;
	}
	poll_wait(file, ctx->waitq, wait);
	// Reading and clearing in one locked step keeps an event set in between from being lost. The
	// poll uses the event up: unlike /dev/cpld, a second poll reports nothing until a new one is
	// set.
	spin_lock_irqsave(&cpld_virtual_ctx_lock, flags);
	event = ctx->event;
	ctx->event = 0;
	spin_unlock_irqrestore(&cpld_virtual_ctx_lock, flags);
	if (!event)
		return 0;
	CPLD_TRACE("Virtual FRU IRQ Event\n");
	return POLLIN | POLLRDNORM;
}

/* ---- mmap of the FPGA window ---- */

int cpld_fpga_devfops_mmap(struct file *file, struct vm_area_struct *vma)
{
	unsigned long len = vma->vm_end - vma->vm_start;

	(void)file;
	snprintf(fpga_pci_dev.label, sizeof(fpga_pci_dev.label), "cpld0");
	// A mapping shorter than the window is accepted, a longer one is refused.
	if (len > fpga_pci_dev.mmio_len) {
		printk("\0011%s(%s): invalid size 0x%08x expected 0x%08x (%s)\n", CPLD_PCIE_HDR,
		       fpga_pci_dev.label, (u32)len, fpga_pci_dev.mmio_len, __func__);
		return -ENODEV;
	}
	if (len & (PAGE_SIZE - 1)) {
		// Mappings are made in whole pages: with 4096-byte pages, 0x1800 becomes 0x2000.
		len = PAGE_ALIGN(len);
		printk("\0011%s(%s): rounded size to %d (%s)\n", CPLD_PCIE_HDR, fpga_pci_dev.label,
		       (int)len, __func__);
	}
	// Marks the range as device memory that mremap may not grow and core dumps leave out, since
	// reading registers for a dump could have side effects.
	vma->vm_flags |= VM_IO | VM_DONTEXPAND | VM_DONTDUMP;
	// Uncached, so that loads and stores reach the FPGA instead of stopping in the CPU cache.
	vma->vm_page_prot = pgprot_noncached(vma->vm_page_prot);
	// The call takes a page frame number, hence the shift. The mapping begins at the start of the
	// window whatever file offset was asked for.
	if (remap_pfn_range(vma, vma->vm_start, fpga_pci_dev.mmio_start >> PAGE_SHIFT, len,
			    vma->vm_page_prot)) {
		printk("\0011%s(%s): remap_pfn_range error (%s)\n", CPLD_PCIE_HDR,
		       fpga_pci_dev.label, __func__);
		return -EAGAIN;
	}
	return 0;
}

// The owner field keeps the module loaded while one of its files is open.
const struct file_operations cpld_fops = {
	.owner = THIS_MODULE,
	.poll = cpld_poll,
	.unlocked_ioctl = unlocked_cpld_ioctl,
	.compat_ioctl = cpld_ioctl32,
	.mmap = cpld_fpga_devfops_mmap,
	.open = cpld_open,
	.release = cpld_release,
};

// The virtual nodes share open and release, which tell them apart by minor, but offer neither
// ioctl nor mmap.
const struct file_operations cpld_virtual_fru_fops = {
	.owner = THIS_MODULE,
	.poll = cpld_virtual_fru_poll,
	.open = cpld_open,
	.release = cpld_release,
};

struct miscdevice cpld_miscdev = { CPLD_MINOR, "cpld", &cpld_fops };
struct miscdevice cpld_virtual_cc_miscdev = { CPLD_VIRTUAL_CC_MINOR, "cpld-virtual-cc",
					      &cpld_virtual_fru_fops };
struct miscdevice cpld_virtual_fp_miscdev = { CPLD_VIRTUAL_FP_MINOR, "cpld-virtual-fp",
					      &cpld_virtual_fru_fops };

/* ---- platform driver ---- */

int cpld_probe(struct platform_device *pdev)
{
	int ret;

	// The event queue and the wait queues must be ready before the first misc_register, because
	// user space can open and poll a node as soon as it exists.
	ret = cpld_core_interrupt_create(CPLD_INTERRUPT_RESERVE);
	if (ret) {
		CPLD_ERR("Failed to initialize interrupt caching\n");
		cpld_probe_result = ret;
		return ret;
	}
	init_waitqueue_head(&cpld_virtual_cc_user_sleep_q);
	init_waitqueue_head(&cpld_virtual_fp_user_sleep_q);
	init_waitqueue_head(&cpld_user_sleep_q);

	ret = misc_register(&cpld_miscdev);
	if (ret) {
		CPLD_ERR("misc device register failed\n");
		goto err_queue;
	}
	cpld_sysfs_create(pdev);
	ret = misc_register(&cpld_virtual_cc_miscdev);
	if (ret) {
		CPLD_ERR("misc virtual CC device register failed\n");
		goto err_cpld;
	}
	ret = misc_register(&cpld_virtual_fp_miscdev);
	if (ret) {
		CPLD_ERR("misc virtual FP device register failed\n");
		goto err_cc;
	}
	cpld_probe_result = 0;
	return 0;

// The labels fall through and undo the steps in reverse. If the FP node fails, the CC node, the
// sysfs files, the main node and the event queue go in turn; if the main node fails, just the
// queue does.
err_cc:
	misc_deregister(&cpld_virtual_cc_miscdev);
err_cpld:
	cpld_sysfs_remove(pdev);
	misc_deregister(&cpld_miscdev);
err_queue:
	cpld_core_interrupt_destroy();
	cpld_probe_result = ret;
	return ret;
}

int cpld_remove(struct platform_device *pdev)
{
	cpld_sysfs_remove(pdev);
	misc_deregister(&cpld_miscdev);
	misc_deregister(&cpld_virtual_cc_miscdev);
	misc_deregister(&cpld_virtual_fp_miscdev);
	return 0;
}

// The platform bus binds by name, so cpld_probe runs for a platform device called "cpld".
struct platform_driver cpld_drv = {
	.probe = cpld_probe,
	.remove = cpld_remove,
	.driver = {
		.name = "cpld",
		.owner = THIS_MODULE,
	},
};
