/*
 * The event-memory device /dev/kelbemem: its device-number region, the
 * shared DMA block and the reference count of probed ASICs that keeps
 * both alive. The first probe creates the block and the node, each probe
 * takes a reference, the last reference dropped frees them.
 *
 * A platform process binds an open file to one ASIC (ioctl 20), starts
 * that ASIC's event queues (ioctl 10), waits with poll, reads MAC-learning
 * entries with read and OAM words with ioctl 50, and maps the block.
 *
 * The block itself is counted apart from the ASICs: the device holds it
 * until the last ASIC goes, and every user mapping of it holds it until
 * the mapping goes (the remap takes no page references), so memory a
 * process still sees is never freed under it.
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
#include <linux/kref.h>
#include <linux/mutex.h>
#include <linux/poll.h>
#include <linux/wait.h>
#include <linux/spinlock.h>
#include <linux/uaccess.h>
#include <asm/byteorder.h>

#include "kelbe_pci_internal.h"
#include "kelbe_ebbel.h"

// The extra 4096 bytes over KELBE_IOMEM_BLOCK_LEN (0x1007C = 65660, plus 4096 = 69756) are room to
// move the block's start up to a 4 KiB page boundary.
#define KELBE_IOMEM_ALLOC_LEN  69756u
// Four areas of 0x4000 fill 0x0 to 0xFFFF; the last field, the tail mark at 0x10078, is four bytes
// long, so the block ends at 0x1007C.
#define KELBE_IOMEM_BLOCK_LEN  0x1007Cu
#define KELBE_IOMEM_AREA_LEN   0x4000u
#define KELBE_IOMEM_MARK_HEAD  0x10064u
// One big-endian 32-bit address per ASIC: four slots, 0x10068 to 0x10074, directly below the tail
// mark.
#define KELBE_IOMEM_BUS_ADDRS  0x10068u
#define KELBE_IOMEM_MARK_TAIL  0x10078u

/* ioctl commands of /dev/kelbemem */
#define KELBE_IOMEM_START      10
#define KELBE_IOMEM_BIND       20
#define KELBE_IOMEM_POLL_MODE  30
#define KELBE_IOMEM_SW_READ    40
#define KELBE_IOMEM_EOAM_READ  50
#define KELBE_IOMEM_FLUSH      60

/* one allocation of the block, alive while the device or a mapping
 * holds it */
struct kelbe_iomem_blk {
	// Starts at 1 for the device's own hold; each user mapping adds one.
	struct kref ref;
	// What kmalloc returned and so what kfree must get; blk is the page-aligned address inside it
	// and may differ.
	void *alloc;
	u8 *blk;
};

extern "C" {
int g_kelbe_iomem_majornum;
// Set only while the device-number region is held: cleanup releases the region on it, and no
// device is created without it.
int g_kelbe_iomem_chrdev_allocated;
int g_kelbe_devices_enabled;
u8 *g_kelbe_iomemblk;
struct devicefs_entry g_kelbe_iomem_kelbe_cdev;
// Guards the ASIC count, the current block pointers and the event and ready flags. Taken with
// interrupts off throughout, so a waker may hold it in any context.
DEFINE_SPINLOCK(g_kelbe_iomem_spinlock);
struct file_operations g_kelbe_iomem_devfops;
// Indexed by ASIC number. Open files point into this static array, so closing a file leaves
// nothing to free.
struct kelbe_iomem_asic_data kelbe_iomem_asic_data[KELBE_MAX_ASICS];
}
// The block new mappings get. While it is set, the device's own reference is held, so a reader
// under the spinlock can take another one.
static struct kelbe_iomem_blk *g_kelbe_iomem_cur;
// Serialises every ioctl, for all files and all ASICs. It may sleep, as thread creation and user
// copies need.
static DEFINE_MUTEX(ioctl_mutex);

// Stores v most significant byte first whatever the host's order: 0xAA7777BB becomes the bytes AA
// 77 77 BB.
static void kelbe_iomem_put_be32(u8 *blk, u32 off, u32 v)
{
	*(__be32 *)(blk + off) = cpu_to_be32(v);
}

static void kelbe_iomem_blk_release(struct kref *ref)
{
	struct kelbe_iomem_blk *b = container_of(ref, struct kelbe_iomem_blk, ref);

	kfree(b->alloc);
	kfree(b);
}

static void kelbe_iomem_blk_put(struct kelbe_iomem_blk *b)
{
	if (b)
		kref_put(&b->ref, kelbe_iomem_blk_release);
}

/* ------------------------------------------------------------------ */
/* File operations                                                     */
/* ------------------------------------------------------------------ */

void kelbe_iomem_wake_select(u32 asic)
{
	struct kelbe_iomem_asic_data *d;
	unsigned long flags;

	if (asic >= KELBE_MAX_ASICS)
		return;
	d = &kelbe_iomem_asic_data[asic];
	// Flag and wake-up go together under the lock that poll takes to test the flag. Several wakes
	// before the next poll merge into one event.
	spin_lock_irqsave(&g_kelbe_iomem_spinlock, flags);
	d->event = 1;
	wake_up_interruptible(&d->sleep_q);
	spin_unlock_irqrestore(&g_kelbe_iomem_spinlock, flags);
}

// NULL until ioctl 20 has bound the file to an ASIC; callers must test for it.
static struct kelbe_iomem_asic_data *kelbe_iomem_bound(struct file *file)
{
	return (struct kelbe_iomem_asic_data *)READ_ONCE(file->private_data);
}

static ssize_t kelbe_iomem_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct kelbe_iomem_asic_data *d = kelbe_iomem_bound(file);

	(void)ppos;
	// An unbound file reads 0 bytes, which a process sees as end of file rather than as an error.
	if (!d || d->asic >= KELBE_MAX_ASICS)
		return 0;
	return kelbe_mac_learning_fifo_read(d->asic, buf, count);
}

static unsigned int kelbe_iomem_poll(struct file *file, poll_table *wait)
{
	struct kelbe_iomem_asic_data *d = kelbe_iomem_bound(file);
	unsigned int mask = 0;
	unsigned long flags;

	if (!d) {
		printk("\0011%s poll, asic not set\n", KELBE_MEM_HDR);
		return 0;
	}
	if (d->asic >= KELBE_MAX_ASICS) {
		printk("\0011%s poll, invalid asic %d\n", KELBE_MEM_HDR, d->asic);
		return 0;
	}
	// Queue first, test afterwards: an event arriving between the two steps then still wakes the
	// process. The other order could sleep through it.
	poll_wait(file, &d->sleep_q, wait);
	spin_lock_irqsave(&g_kelbe_iomem_spinlock, flags);
	// The flag is consumed by the poll that reports it, so of two files bound to the same ASIC
	// only one sees a given event. It records a wake, not whether entries remain in the queues.
	if (d->event) {
		d->event = 0;
		mask = POLLIN | POLLRDNORM;
	}
	spin_unlock_irqrestore(&g_kelbe_iomem_spinlock, flags);
	return mask;
}

// Runs when the kernel duplicates a mapping, as on fork or when a mapping is split. The copy needs
// its own reference because it gets its own close; the first mapping's reference comes from mmap
// instead.
static void kelbe_iomem_vm_open(struct vm_area_struct *vma)
{
	struct kelbe_iomem_blk *b = (struct kelbe_iomem_blk *)vma->vm_private_data;

	if (b)
		kref_get(&b->ref);
}

static void kelbe_iomem_vm_close(struct vm_area_struct *vma)
{
	kelbe_iomem_blk_put((struct kelbe_iomem_blk *)vma->vm_private_data);
	vma->vm_private_data = NULL;
}

static const struct vm_operations_struct kelbe_iomem_vm_ops = {
	.open = kelbe_iomem_vm_open,
	.close = kelbe_iomem_vm_close,
};

static int kelbe_iomem_mmap(struct file *file, struct vm_area_struct *vma)
{
	unsigned long len = vma->vm_end - vma->vm_start;
	unsigned int major = imajor(file_inode(file));
	struct kelbe_iomem_blk *b;
	unsigned long flags;
	unsigned long pfn;

	if ((int)major != g_kelbe_iomem_majornum) {
		printk("\0011%s invalid major %d, expected %d (%s)\n", KELBE_MEM_HDR, major,
		       g_kelbe_iomem_majornum, "kelbe_iomem_mmap");
		return -ENODEV;
	}
	// A mapping spans whole pages, so with 4 KiB pages 0x10000 is too short and 0x11000, the
	// rounded block length, is the one length that passes.
	if (len < KELBE_IOMEM_BLOCK_LEN || len > PAGE_ALIGN(KELBE_IOMEM_BLOCK_LEN)) {
		printk("\0011%s: invalid size 0x%08x, expected > 0x%08x (%s)\n", KELBE_MEM_HDR, (u32)len,
		       KELBE_IOMEM_BLOCK_LEN, "kelbe_iomem_mmap");
		return -ENODEV;
	}
	if (len & (PAGE_SIZE - 1)) {
		len = PAGE_ALIGN(len);
		printk("\0016%s: rounded size is %d (%s)\n", KELBE_MEM_HDR, (int)len, "kelbe_iomem_mmap");
	}

	// The reference is taken under the lock that kelbe_iomem_disable holds to clear the pointer.
	// Either this mapping counts before the device lets go, or it finds NULL; it never gets a
	// block already freed.
	spin_lock_irqsave(&g_kelbe_iomem_spinlock, flags);
	b = g_kelbe_iomem_cur;
	if (b)
		kref_get(&b->ref);
	spin_unlock_irqrestore(&g_kelbe_iomem_spinlock, flags);
	if (!b) {
		/* a file opened before the last ASIC went */
		printk("\0011%s: no event memory (%s)\n", KELBE_MEM_HDR, "kelbe_iomem_mmap");
		return -ENODEV;
	}

	// VM_DONTEXPAND stops mremap from growing the mapping beyond the pages set up here;
	// VM_DONTDUMP keeps the block out of core dumps.
	vma->vm_flags |= VM_IO | VM_DONTEXPAND | VM_DONTDUMP;
	vma->vm_page_prot = pgprot_noncached(vma->vm_page_prot);
	pfn = (unsigned long)(virt_to_phys(b->blk) >> PAGE_SHIFT);
	if (remap_pfn_range(vma, vma->vm_start, pfn, len, vma->vm_page_prot)) {
		// vm_ops is not set yet, so no close will run for this mapping and its reference must be
		// dropped here.
		kelbe_iomem_blk_put(b);
		printk("\0011%s: remap_pfn_range error (%s)\n", KELBE_MEM_HDR, "kelbe_iomem_mmap");
		return -EAGAIN;
	}
	// From here the mapping owns the reference taken above, and kelbe_iomem_vm_close gives it
	// back.
	vma->vm_private_data = b;
	vma->vm_ops = &kelbe_iomem_vm_ops;
	printk("\0016%s: mmap completed (%s)\n", KELBE_MEM_HDR, "kelbe_iomem_mmap");
	return 0;
}

static long kelbe_iomem_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct kelbe_iomem_asic_data *d;
	struct kelbe_eoam_read_req req;
	unsigned long flags;
	long ret = 0;

	mutex_lock(&ioctl_mutex);
	switch (cmd) {
	case KELBE_IOMEM_START:
	case KELBE_IOMEM_BIND:
		if (arg >= KELBE_MAX_ASICS) {
			printk("\0011%s ioctl(cmd=%d, arg=%d), invalid asic arg\n", KELBE_MEM_HDR, cmd,
			       (int)arg);
			ret = -EINVAL;
			break;
		}
		// Both commands take the ASIC number itself as arg, checked above, so the index lies in 0
		// to 3.
		d = &kelbe_iomem_asic_data[arg];
		if (cmd == KELBE_IOMEM_BIND) {
			// Rebinding simply replaces the pointer, and start does not bind: a file that only
			// issued ioctl 10 still reads nothing.
			WRITE_ONCE(file->private_data, d);
			kelbe_ebbel_intr_enable((u32)arg);
			break;
		}
		spin_lock_irqsave(&g_kelbe_iomem_spinlock, flags);
		d->ready = 1;
		spin_unlock_irqrestore(&g_kelbe_iomem_spinlock, flags);
		/* the starts make kernel threads: no spinlock held */
		ret = kelbe_mac_learning_fifo_start((u32)arg);
		if (ret) {
			printk("\0011%s ioctl(cmd=%d, arg=%d), fifo failed(%d)\n", KELBE_MEM_HDR, cmd,
			       (int)arg, (int)ret);
			break;
		}
		// Reached only once the MAC-learning queue has started; if this start fails, the
		// MAC-learning queue is not stopped again.
		ret = kelbe_eoam_intr_fifo_start((u32)arg);
		if (ret)
			printk("\0011%s ioctl(cmd=%d, arg=%d), eoam fifo failed(%d)\n", KELBE_MEM_HDR, cmd,
			       (int)arg, (int)ret);
		break;
	case KELBE_IOMEM_POLL_MODE:
		kelbe_mac_learning_set_polling_mode(arg);
		break;
	case KELBE_IOMEM_SW_READ:
		kelbe_mac_learning_wake_kthread_if_in_polling_mode(arg);
		break;
	case KELBE_IOMEM_EOAM_READ:
		// The ASIC comes from the file's binding, since arg carries the request's address. An
		// unbound file gets 0, the same result as nothing stored.
		d = kelbe_iomem_bound(file);
		if (!d || d->asic >= KELBE_MAX_ASICS)
			break;
		/* the request comes in before any lock is taken */
		if (arg && copy_from_user(&req, (const void __user *)arg, sizeof(req))) {
			ret = -EFAULT;
			break;
		}
		// A zero arg is passed on as NULL, meaning no request; req is uninitialised then and must
		// not be used.
		ret = kelbe_eoam_intr_fifo_read(d->asic, arg ? &req : NULL);
		break;
	case KELBE_IOMEM_FLUSH:
		kelbe_mac_learning_flush(arg);
		break;
	default:
		printk("\0011%s ioctl(cmd=%d, arg=%d), invalid cmd\n", KELBE_MEM_HDR, cmd, (int)arg);
		ret = -EINVAL;
		break;
	}
	mutex_unlock(&ioctl_mutex);
	return ret;
}

// No translation is needed for 32-bit processes: arguments are plain numbers or point to
// kelbe_eoam_read_req, whose two u32 fields have the same layout in both.
static long kelbe_iomem_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	return kelbe_iomem_ioctl(file, cmd, arg);
}

int kelbe_iomem_init(void)
{
	dev_t devno;
	int ret;
	int i;

	printk("\0016%s: %s enter\n", KELBE_MEM_HDR, "kelbe_iomem_init");
	/* all four: ioctls bind and start ASICs 0 to 3 whatever the board has */
	for (i = 0; i < KELBE_MAX_ASICS; i++) {
		struct kelbe_iomem_asic_data *d = &kelbe_iomem_asic_data[i];

		d->asic = (u8)i;
		d->ready = 0;
		d->event = 0;
		// Must precede any poll or wake for the ASIC, as both use this queue.
		init_waitqueue_head(&d->sleep_q);
	}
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
	// The flag makes this harmless after a failed or missing kelbe_iomem_init, and a repeated call
	// does not release the region twice.
	if (g_kelbe_iomem_chrdev_allocated) {
		unregister_chrdev_region(MKDEV(g_kelbe_iomem_majornum, 0), 1);
		g_kelbe_iomem_chrdev_allocated = 0;
	}
	g_kelbe_devices_enabled = 0;
	printk("\0016%s: %s exit\n", KELBE_MEM_HDR, "kelbe_iomem_cleanup");
}

// Builds the block and fills in the device entry, returning it or NULL with nothing kept. It
// neither counts an ASIC nor adds the cdev; until kelbe_iomem_enable runs, kelbe_iomem_created
// still says false.
struct devicefs_entry *kelbe_iomem_create_device(void)
{
	struct kelbe_iomem_blk *holder, *old;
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
	holder = (struct kelbe_iomem_blk *)kmalloc(sizeof(*holder), GFP_KERNEL);
	if (!holder) {
		kfree(p);
		printk("\0011%s: kmalloc(iomem) failed (%s)\n", KELBE_MEM_HDR, "kelbe_iomemblk_alloc");
		printk("\0011%s: alloc kelbe iomemory failed %d (%s)\n", KELBE_MEM_HDR, -ENOMEM,
		       "kelbe_iomem_create_device");
		return NULL;
	}
	// With 4 KiB pages, p ending in 0x100 moves up by 0xF00 (3840) bytes; 3840 + 65660 = 69500
	// still fits in 69756. Alignment is needed because mmap maps whole page frames from blk.
	blk = (u8 *)PAGE_ALIGN((unsigned long)p);
	kref_init(&holder->ref);
	holder->alloc = p;
	holder->blk = blk;
	memset(blk, 0, KELBE_IOMEM_BLOCK_LEN);
	kelbe_iomem_put_be32(blk, KELBE_IOMEM_MARK_HEAD, 0xAA7777BB);
	// Areas and address slots of ASICs beyond no_of_kelbes stay zero. For i = 2 the area starts at
	// 0x8000 and its bus address goes to 0x10070.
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

	// The block is published only after it is filled, so a mapping cannot see it half built.
	spin_lock_irqsave(&g_kelbe_iomem_spinlock, flags);
	old = g_kelbe_iomem_cur;
	g_kelbe_iomem_cur = holder;
	g_kelbe_iomemblk = blk;
	snprintf(g_kelbe_iomem_kelbe_cdev.name, sizeof(g_kelbe_iomem_kelbe_cdev.name), "kelbemem");
	// A nonzero devt also tells kelbe_iomem_disable that there is a node to destroy.
	g_kelbe_iomem_kelbe_cdev.devt = MKDEV(g_kelbe_iomem_majornum, 0);
	g_kelbe_iomem_devfops.owner = THIS_MODULE;
	g_kelbe_iomem_devfops.read = kelbe_iomem_read;
	g_kelbe_iomem_devfops.poll = kelbe_iomem_poll;
	g_kelbe_iomem_devfops.unlocked_ioctl = kelbe_iomem_ioctl;
	g_kelbe_iomem_devfops.compat_ioctl = kelbe_iomem_compat_ioctl;
	g_kelbe_iomem_devfops.mmap = kelbe_iomem_mmap;
	g_kelbe_iomem_kelbe_cdev.fops = &g_kelbe_iomem_devfops;
	spin_unlock_irqrestore(&g_kelbe_iomem_spinlock, flags);
	cdev_init(&g_kelbe_iomem_kelbe_cdev.cdev, &g_kelbe_iomem_devfops);
	/* none left by a previous device: its last disable dropped it */
	kelbe_iomem_blk_put(old);
	return &g_kelbe_iomem_kelbe_cdev;
}

bool kelbe_iomem_created(void)
{
	unsigned long flags;
	bool created;

	spin_lock_irqsave(&g_kelbe_iomem_spinlock, flags);
	// Tests the count, not the block pointer: true only from the first enable to the last disable.
	created = g_kelbe_devices_enabled > 0;
	spin_unlock_irqrestore(&g_kelbe_iomem_spinlock, flags);
	return created;
}

void kelbe_iomem_enable(void)
{
	unsigned long flags;
	int count;

	spin_lock_irqsave(&g_kelbe_iomem_spinlock, flags);
	// Capped at four, so a fifth call leaves the count unchanged.
	if (g_kelbe_devices_enabled < KELBE_MAX_ASICS)
		g_kelbe_devices_enabled++;
	count = g_kelbe_devices_enabled;
	spin_unlock_irqrestore(&g_kelbe_iomem_spinlock, flags);
	printk("\0016%s: %s device(%d)\n", KELBE_MEM_HDR, "kelbe_iomem_enable", count);
}

void kelbe_iomem_disable(void)
{
	unsigned long flags;
	struct kelbe_iomem_blk *b;
	bool node;
	int count;

	spin_lock_irqsave(&g_kelbe_iomem_spinlock, flags);
	// A count already at 0 stays there and falls through to the teardown, so a device created but
	// never enabled can be undone by this call too.
	if (g_kelbe_devices_enabled)
		g_kelbe_devices_enabled--;
	count = g_kelbe_devices_enabled;
	if (count > 0) {
		spin_unlock_irqrestore(&g_kelbe_iomem_spinlock, flags);
		printk("\0016%s: %s device(%d)\n", KELBE_MEM_HDR, "kelbe_iomem_disable", count);
		return;
	}
	// Clearing the pointers under the lock stops new mappings before the device's reference is
	// dropped.
	b = g_kelbe_iomem_cur;
	g_kelbe_iomem_cur = NULL;
	g_kelbe_iomemblk = NULL;
	node = g_kelbe_iomem_kelbe_cdev.devt != 0;
	spin_unlock_irqrestore(&g_kelbe_iomem_spinlock, flags);
	if (!b && !node)
		return; /* nothing was ever created */
	/* a mapping still holding the block keeps it until munmap */
	kelbe_iomem_blk_put(b);
	if (node)
		kelbe_destroy_devicefs(&g_kelbe_iomem_kelbe_cdev);
	// devt is cleared only after the destroy call, which thus receives the entry with its number
	// intact; a further disable then finds neither block nor node and returns early.
	spin_lock_irqsave(&g_kelbe_iomem_spinlock, flags);
	g_kelbe_iomem_kelbe_cdev.devt = 0;
	spin_unlock_irqrestore(&g_kelbe_iomem_spinlock, flags);
	printk("\0016%s: %s iomem destroyed\n", KELBE_MEM_HDR, "kelbe_iomem_disable");
}
