/*
 * The event-memory device /dev/kelbemem: its device-number region, the
 * shared DMA block and the reference count of probed ASICs that keeps
 * both alive. The first probe creates the block and the node, each probe
 * takes a reference, the last reference dropped frees them.
 *
 * The device's file operations (read of the MAC-learning queue, poll,
 * the queue ioctls, mmap of the block) come with the event queues; until
 * then the node offers none.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/types.h>
#include <linux/string.h>
#include <linux/slab.h>
#include <linux/fs.h>
#include <linux/cdev.h>
#include <linux/io.h>
#include <linux/mm.h>
#include <linux/spinlock.h>
#include <asm/byteorder.h>

#include "kelbe_pci_internal.h"

#define KELBE_IOMEM_ALLOC_LEN  69756u
#define KELBE_IOMEM_BLOCK_LEN  0x1007Cu
#define KELBE_IOMEM_AREA_LEN   0x4000u
#define KELBE_IOMEM_MARK_HEAD  0x10064u
#define KELBE_IOMEM_BUS_ADDRS  0x10068u
#define KELBE_IOMEM_MARK_TAIL  0x10078u

extern "C" {
int g_kelbe_iomem_majornum;
int g_kelbe_iomem_chrdev_allocated;
int g_kelbe_devices_enabled;
u8 *g_kelbe_iomemblk;
struct devicefs_entry g_kelbe_iomem_kelbe_cdev;
DEFINE_SPINLOCK(g_kelbe_iomem_spinlock);
struct file_operations g_kelbe_iomem_devfops;
}
static void *g_kelbe_iomem_alloc;

static void kelbe_iomem_put_be32(u8 *blk, u32 off, u32 v)
{
	*(__be32 *)(blk + off) = cpu_to_be32(v);
}

int kelbe_iomem_init(void)
{
	dev_t devno;
	int ret;

	printk("\0016%s: %s enter\n", KELBE_MEM_HDR, "kelbe_iomem_init");
	ret = alloc_chrdev_region(&devno, 0, 1, "kelbemem");
	if (ret < 0) {
		printk("\0011%s: alloc_chrdev_region failed %d (%s)\n", KELBE_MEM_HDR, ret,
		       "kelbe_iomem_init");
		kelbe_iomem_cleanup();
		return -ENODEV;
	}
	g_kelbe_iomem_majornum = MAJOR(devno);
	g_kelbe_iomem_chrdev_allocated = 1;
	g_kelbe_devices_enabled = 0;
	printk("\0016%s: %s exit\n", KELBE_MEM_HDR, "kelbe_iomem_init");
	return 0;
}

void kelbe_iomem_cleanup(void)
{
	printk("\0016%s: %s enter\n", KELBE_MEM_HDR, "kelbe_iomem_cleanup");
	if (g_kelbe_iomem_chrdev_allocated) {
		unregister_chrdev_region(MKDEV(g_kelbe_iomem_majornum, 0), 1);
		g_kelbe_iomem_chrdev_allocated = 0;
	}
	g_kelbe_devices_enabled = 0;
	printk("\0016%s: %s exit\n", KELBE_MEM_HDR, "kelbe_iomem_cleanup");
}

struct devicefs_entry *kelbe_iomem_create_device(void)
{
	unsigned long flags;
	u8 *blk;
	void *p;
	int i;

	/* without its device number the node cannot be made */
	if (!g_kelbe_iomem_chrdev_allocated) {
		printk("\0011%s: alloc kelbe iomemory failed %d (%s)\n", KELBE_MEM_HDR, -ENODEV,
		       "kelbe_iomem_create_device");
		return NULL;
	}
	p = kmalloc(KELBE_IOMEM_ALLOC_LEN, GFP_KERNEL | GFP_DMA);
	if (!p) {
		printk("\0011%s: kmalloc(iomem) failed (%s)\n", KELBE_MEM_HDR, "kelbe_iomemblk_alloc");
		printk("\0011%s: alloc kelbe iomemory failed %d (%s)\n", KELBE_MEM_HDR, -ENOMEM,
		       "kelbe_iomem_create_device");
		return NULL;
	}
	blk = (u8 *)PAGE_ALIGN((unsigned long)p);
	memset(blk, 0, KELBE_IOMEM_BLOCK_LEN);
	kelbe_iomem_put_be32(blk, KELBE_IOMEM_MARK_HEAD, 0xAA7777BB);
	for (i = 0; i < no_of_kelbes && i < KELBE_MAX_ASICS; i++) {
		u8 *area = blk + KELBE_IOMEM_AREA_LEN * i;

		memset(area, 0x22, KELBE_IOMEM_AREA_LEN);
		kelbe_iomem_put_be32(blk, KELBE_IOMEM_BUS_ADDRS + 4 * i, (u32)virt_to_phys(area));
	}
	printk("\0016%s: kelbe kmalloc(iomem) success, size=%d (%s) ASIC_MAX=%d\n", KELBE_MEM_HDR,
	       (int)KELBE_IOMEM_BLOCK_LEN, "kelbe_iomemblk_alloc", KELBE_MAX_ASICS);
	printk("\0016kelbe kmalloc: 0x%x memfn:0x%x v2p:0x%lx\n", (u32)(uintptr_t)blk,
	       (u32)(virt_to_phys(blk) >> PAGE_SHIFT), (unsigned long)virt_to_phys(blk));
	kelbe_iomem_put_be32(blk, KELBE_IOMEM_MARK_TAIL, 0xEE7777FF);

	spin_lock_irqsave(&g_kelbe_iomem_spinlock, flags);
	g_kelbe_iomem_alloc = p;
	g_kelbe_iomemblk = blk;
	snprintf(g_kelbe_iomem_kelbe_cdev.name, sizeof(g_kelbe_iomem_kelbe_cdev.name), "kelbemem");
	g_kelbe_iomem_kelbe_cdev.devt = MKDEV(g_kelbe_iomem_majornum, 0);
	g_kelbe_iomem_devfops.owner = THIS_MODULE;
	g_kelbe_iomem_kelbe_cdev.fops = &g_kelbe_iomem_devfops;
	spin_unlock_irqrestore(&g_kelbe_iomem_spinlock, flags);
	cdev_init(&g_kelbe_iomem_kelbe_cdev.cdev, &g_kelbe_iomem_devfops);
	return &g_kelbe_iomem_kelbe_cdev;
}

bool kelbe_iomem_created(void)
{
	unsigned long flags;
	bool created;

	spin_lock_irqsave(&g_kelbe_iomem_spinlock, flags);
	created = g_kelbe_devices_enabled > 0;
	spin_unlock_irqrestore(&g_kelbe_iomem_spinlock, flags);
	return created;
}

void kelbe_iomem_enable(void)
{
	unsigned long flags;
	int count;

	spin_lock_irqsave(&g_kelbe_iomem_spinlock, flags);
	if (g_kelbe_devices_enabled < KELBE_MAX_ASICS)
		g_kelbe_devices_enabled++;
	count = g_kelbe_devices_enabled;
	spin_unlock_irqrestore(&g_kelbe_iomem_spinlock, flags);
	printk("\0016%s: %s device(%d)\n", KELBE_MEM_HDR, "kelbe_iomem_enable", count);
}

void kelbe_iomem_disable(void)
{
	unsigned long flags;
	bool node;
	void *p;
	int count;

	spin_lock_irqsave(&g_kelbe_iomem_spinlock, flags);
	if (g_kelbe_devices_enabled)
		g_kelbe_devices_enabled--;
	count = g_kelbe_devices_enabled;
	if (count > 0) {
		spin_unlock_irqrestore(&g_kelbe_iomem_spinlock, flags);
		printk("\0016%s: %s device(%d)\n", KELBE_MEM_HDR, "kelbe_iomem_disable", count);
		return;
	}
	p = g_kelbe_iomem_alloc;
	g_kelbe_iomem_alloc = NULL;
	g_kelbe_iomemblk = NULL;
	node = g_kelbe_iomem_kelbe_cdev.devt != 0;
	spin_unlock_irqrestore(&g_kelbe_iomem_spinlock, flags);
	if (!p && !node)
		return; /* nothing was ever created */
	kfree(p);
	if (node)
		kelbe_destroy_devicefs(&g_kelbe_iomem_kelbe_cdev);
	spin_lock_irqsave(&g_kelbe_iomem_spinlock, flags);
	g_kelbe_iomem_kelbe_cdev.devt = 0;
	spin_unlock_irqrestore(&g_kelbe_iomem_spinlock, flags);
	printk("\0016%s: %s iomem destroyed\n", KELBE_MEM_HDR, "kelbe_iomem_disable");
}
