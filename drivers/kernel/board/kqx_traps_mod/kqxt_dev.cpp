/*
 * kqx_traps_mod: the character device kqx_mchk (one minor a log), its
 * ioctls, the dump /proc/kqxtraps/all, the sysctl kqxt/kqxt_dbg, the
 * module parameters and the module's load and unload.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/string.h>
#include <linux/fs.h>
#include <linux/sched.h>
#include <linux/mutex.h>
#include <linux/spinlock.h>
#include <linux/timer.h>
#include <linux/wait.h>
#include <linux/jiffies.h>
#include <linux/capability.h>
#include <linux/uaccess.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>
#include <linux/sysctl.h>
#include <linux/notifier.h>
#include <linux/reboot.h>
#include <asm/byteorder.h>
#include <asm/ioctl.h>

#include <linux/vexmor_board.h>

#include "kqxt.h"

// Gives user space access to the machine-check rings through a character device, a text dump and a
// sysctl. Opening minor n claims mt_ldev[n], ties it to ring kqxt_flog[n] and stores it in
// file->private_data, where read, ioctl and close find it again. Ioctls run under one mutex and
// change ring flags, take records out or copy counters. The machine-check handlers share those
// rings, flags and counters but take no lock. Load sets up proc entries, device, reboot notifier
// and sysctl in that order, and flags in kqxt_flags tell unload what it owns.
#define KQXT_NAME "kqx_mchk"
#define KQXT_PROC_DIR "kqxtraps"
#define KQXT_PROC_ALL "all"
// Both times are in jiffies, so their real length depends on HZ.
#define KQXT_TIMER_FIRST 2
#define KQXT_TIMER_PERIOD 250

static int param_len = 0x10000;
static long param_addr = 0xC0000000;
// Permission 0 keeps the parameters out of sysfs. After load, kqxt_dbg changes through ioctl 0x02
// or the sysctl, and kqxt_dbg1 through ioctl 0x03.
module_param(kqxt_dbg, int, 0);
MODULE_PARM_DESC(kqxt_dbg, "Debug level bitmask");
module_param(kqxt_dbg1, int, 0);
MODULE_PARM_DESC(kqxt_dbg1, "Debug1 level bitmask");
module_param(param_len, int, 0);
MODULE_PARM_DESC(param_len, "Hackup len  to map ");
module_param(param_addr, long, 0);
MODULE_PARM_DESC(param_addr, "Hackup addr to map ");

u32 kqxt_flags;
u32 kqxt_cpurev;
u32 kqxt_type;
// Indexed by minor, in step with kqxt_flog.
struct mt_ldev mt_ldev[KQXT_NLOG];

static char kqxt_version[16];
static DEFINE_MUTEX(kqxt_ioctl_mutex);
// Guards the test, set and clear of MT_LDEV_BUSY; the claimed record's other fields belong to the
// opener.
static DEFINE_SPINLOCK(kqxt_open_lock);
static struct proc_dir_entry *kqxt_proc_dir;
static struct proc_dir_entry *kqxt_proc_all;
static struct ctl_table_header *kqxt_sysctl_header;

// Cuts a pointer to its low 32 bits, so it fits the %x formats whatever the pointer width.
static u32 lo32(const void *p)
{
	return (u32)(unsigned long)p;
}

/* ---- the device ---- */

static void kqxt_timer(unsigned long data)
{
	struct mt_ldev *ld = (struct mt_ldev *)data;

	// Re-arms itself on each expiry, so the timer runs until kqxt_close or the unload stops it.
	mod_timer(&ld->timer, jiffies + KQXT_TIMER_PERIOD);
	if (ld->flags & MT_LDEV_WAKE) {
		ld->wake = 2;
		wake_up_interruptible(&ld->wq);
	}
}

static int kqxt_open(struct inode *inode, struct file *file)
{
	unsigned int minor = iminor(inode);
	struct mt_ldev *ld;

	if (kqxt_dbg & KQXT_DBG_OPEN)
		printk("open: kqxt mindev %d inode %x  \n", minor, lo32(inode));
	// Must come before mt_ldev is indexed: minor 7 opens, minor 9 gets -ENODEV.
	if (minor >= KQXT_NLOG)
		return -ENODEV;
	ld = &mt_ldev[minor];

	/* claim the minor before its record is touched */
	spin_lock(&kqxt_open_lock);
	if (ld->flags & MT_LDEV_BUSY) {
		spin_unlock(&kqxt_open_lock);
		kqxt_info[KQXT_I_BUSY]++;
		return -EBUSY;
	}
	// A plain assignment, not an OR: close clears just BUSY, so this also drops OPENED and WAKE
	// left by the previous open.
	ld->flags = MT_LDEV_BUSY;
	spin_unlock(&kqxt_open_lock);

	ld->open = 0;
	ld->fword = 0;
	ld->wake = 0;
	ld->reads = 0;
	ld->dev = inode->i_rdev;
	ld->file = file;
	// The queue has to be ready before the timer is armed, because the callback wakes it.
	init_waitqueue_head(&ld->wq);
	ld->flags |= MT_LDEV_OPENED | MT_LDEV_WAKE;
	setup_timer(&ld->timer, kqxt_timer, (unsigned long)ld);
	// With the re-arm in kqxt_timer the expiries fall 2, 252, 502 and so on jiffies after the
	// open.
	mod_timer(&ld->timer, jiffies + KQXT_TIMER_FIRST);
	ld->open = 1;
	// The ioctls follow ld->flog without a null check, so it is set before open returns.
	ld->flog = &kqxt_flog[minor];
	file->private_data = ld;
	return 0;
}

// Runs when the last reference to the open file goes, so a duplicated descriptor keeps the minor
// busy.
static int kqxt_close(struct inode *inode, struct file *file)
{
	struct mt_ldev *ld = (struct mt_ldev *)file->private_data;

	(void)inode;
	if (kqxt_dbg & KQXT_DBG_OPEN)
		printk("kqxt_close\n");
	// Waits for a running callback and copes with its re-arming. It must precede the clearing of
	// BUSY, or a new open could set up a timer that is still pending.
	del_timer_sync(&ld->timer);
	ld->open = 0;
	spin_lock(&kqxt_open_lock);
	ld->flags &= ~MT_LDEV_BUSY;
	spin_unlock(&kqxt_open_lock);
	return 0;
}

// Transfers no data; it counts the attempt and returns -EAGAIN. Records leave through ioctl 0x0B.
static ssize_t kqxt_read(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
	struct mt_ldev *ld = (struct mt_ldev *)file->private_data;

	(void)buf;
	(void)count;
	(void)pos;
	kqxt_info[KQXT_I_READ]++;
	ld->fword |= 1;
	ld->reads++;
	return -EAGAIN;
}

// Counts and optionally logs the call, then reports zero bytes taken; the buffer is not read.
static ssize_t kqxt_write(struct file *file, const char __user *buf, size_t count, loff_t *pos)
{
	(void)file;
	(void)pos;
	kqxt_info[KQXT_I_WRITE]++;
	if (kqxt_dbg & KQXT_DBG_WRITE)
		printk("kqxt_write buffer %x len %x\n", lo32(buf), (unsigned int)count);
	return 0;
}

/* ---- ioctls ---- */

/* [addr, addr + len) lies below the caller's address limit */
static bool kqxt_below_limit(unsigned long addr, unsigned long len)
{
	unsigned long limit = get_fs().seg;

	// Uses subtraction because addr + len could wrap. With limit 0xBFFFFFFF, addr 0xBFFFFFF0 and
	// len 56, the test 55 <= 15 fails. len must not be 0, since len - 1 would become the largest
	// value; the callers pass fixed nonzero sizes.
	return addr <= limit && len - 1 <= limit - addr;
}

/* A record (or counter block) as user space reads it: big-endian words;
 * a command name (name_off, 16 bytes) stays as it is. */
static void kqxt_to_be(void *dst, const void *src, size_t len, size_t name_off)
{
	const u32 *s = (const u32 *)src;
	u32 *d = (u32 *)dst;
	size_t i;

	for (i = 0; i < len / 4; i++) {
		// For kqxt_mchk_rec the name starts at byte 40, so words 10 to 13 are copied as they are.
		// name_off has to be a multiple of 4 for this to line up.
		if (i * 4 >= name_off && i * 4 < name_off + 16)
			d[i] = s[i];
		else
			d[i] = cpu_to_be32(s[i]);
	}
}

// An offset beyond any block, so the name test fails for every word; half the range leaves room to
// add 16 without wrapping.
#define KQXT_NO_NAME ((size_t)-1 / 2)

// Hands out the oldest unread record. Returns 1 for a record, 0 for an empty ring, -1 for a minor
// without a ring, and -EINVAL for a bad address or a failed copy.
static long kqxt_entry_read(struct mt_ldev *ld, unsigned long arg)
{
	// Both tables are indexed by minor: sizes is what user space receives, strides the step
	// through the ring. They differ for minor 1, which hands out a shorter record than the ring
	// holds.
	static const size_t sizes[4] = {0, sizeof(struct kqxt_mchk_rec), sizeof(struct kqxt_htlog_entry),
					sizeof(struct kqxt_sram_entry)};
	static const size_t strides[4] = {0, sizeof(struct kqxt_mchk_entry),
					  sizeof(struct kqxt_htlog_entry), sizeof(struct kqxt_sram_entry)};
	union {
		struct kqxt_mchk_rec rec;
		struct kqxt_htlog_entry ht;
		struct kqxt_sram_entry sram;
	} out;
	struct kqxt_flog *fl = ld->flog;
	int minor = (int)(fl - kqxt_flog);
	const struct kqxt_mchk_entry *e;

	kqxt_info[KQXT_I_ENTRY]++;
	// Besides refusing rings without entries, this keeps the lookups in sizes and strides in
	// range.
	if (minor < 1 || minor > 3)
		return -1;
	if (!kqxt_below_limit(arg, sizes[minor]))
		return -EINVAL;
	// Equal indices mean empty, so a ring of 256 entries holds at most 255 unread ones.
	if (fl->rindx == fl->windx)
		return 0;
	// Byte arithmetic, because the entry size depends on the minor. The cast holds for minors 2
	// and 3 too, as their records begin with a kqxt_mchk_entry.
	e = (const struct kqxt_mchk_entry *)((const char *)fl->entry + fl->rindx * strides[minor]);
	if (minor == 1) {
		struct kqxt_mchk_rec r;

		r.tbu = e->tbu;
		r.tbl = e->tbl;
		r.tsec = e->tsec;
		r.tnsec = e->tnsec;
		r.mcaru = e->mcaru;
		r.mcar = e->mcar;
		r.msr = e->msr;
		r.mcsr = e->mcsr;
		r.mcsrr0 = e->mcsrr0;
		r.pid = e->pid;
		memcpy(r.name, e->name, sizeof(r.name));
		kqxt_to_be(&out, &r, sizeof(r), offsetof(struct kqxt_mchk_rec, name));
	} else {
		kqxt_to_be(&out, e, sizes[minor], offsetof(struct kqxt_mchk_entry, name));
	}
	if (copy_to_user((void __user *)arg, &out, sizes[minor]))
		return -EINVAL;
	// Moves on after the copy has succeeded, so a faulting buffer leaves the record to be read
	// again. In a ring of 256, index 255 wraps to 0.
	fl->rindx = (u16)((fl->rindx + 1) % fl->size);
	if (minor == 1 && (kqxt_dbg & KQXT_DBG_ENTRY))
		printk("ioctl arg %x mlp %x ret %x\n", (u32)arg, lo32(e), 1);
	return 1;
}

/* Copies a counter block to user space, cut short where user space ends. */
static int kqxt_copy_counts(u32 uaddr, const u32 *counts, size_t len)
{
	// Sized for kqxt_info, the longer of the two counter blocks.
	u32 be[KQXT_NINFO];
	unsigned long limit = get_fs().seg;
	size_t n = len;

	// limit is the last usable address, hence the + 1: from 0xBFFFFFA0 up to 0xBFFFFFFF there are
	// 96 bytes. uaddr must not exceed limit, which kqxt_getsta checks first.
	if (limit - uaddr + 1 < n)
		n = limit - uaddr + 1;
	kqxt_to_be(be, counts, len, KQXT_NO_NAME);
	return copy_to_user((void __user *)(unsigned long)uaddr, be, n) ? -EINVAL : 0;
}

// arg points to a request block that holds two user addresses, one for the error counts and one
// for the info counts.
static long kqxt_getsta(unsigned long arg, bool clear)
{
	struct kqxt_getsta_req req;
	unsigned long limit = get_fs().seg;

	if (kqxt_dbg & KQXT_DBG_OPEN)
		printk("KQXT_IOC_GETSTA: user param blk %x\n", (u32)arg);
	if (!kqxt_below_limit(arg, sizeof(req)))
		return -EINVAL;
	if (copy_from_user(&req, (const void __user *)arg, sizeof(req)))
		return -EINVAL;
	if (kqxt_dbg & KQXT_DBG_OPEN)
		printk("KQXT_IOC_GETSTA: error->%x, info->%x\n", req.err, req.info);
	// 63 and 95 are the block sizes 64 and 96 less one. Comparing each address with limit first
	// keeps the subtraction from wrapping.
	if (req.err > limit || limit - req.err < 63 || req.info > limit || limit - req.info < 95)
		return -EINVAL;
	// Both copies must succeed before anything is cleared, so a failure loses no counts, though
	// the error block may already have been written.
	if (kqxt_copy_counts(req.err, kqxt_err, sizeof(kqxt_err)) ||
	    kqxt_copy_counts(req.info, kqxt_info, sizeof(kqxt_info)))
		return -EINVAL;
	if (clear) {
		if (kqxt_dbg & KQXT_DBG_OPEN)
			printk("KQXT_IOC_CLRSTAT: clearing counts\n");
		memset(kqxt_err, 0, sizeof(kqxt_err));
		memset(kqxt_info, 0, sizeof(kqxt_info));
	}
	return 0;
}

// Decodes the command and acts on the ring of the opened minor or on module-wide settings.
// kqxt_ioctl_mutex is taken by the wrapper below, not here.
long kqxt_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct mt_ldev *ld = (struct mt_ldev *)file->private_data;
	u32 *flags = &ld->flog->flags;

	// Just the type and number are compared; the direction and size bits of cmd are ignored.
	if (_IOC_TYPE(cmd) != KQXT_IOC_TYPE || _IOC_NR(cmd) > KQXT_IOC_MAXNR)
		return -1;
	if (!capable(CAP_SYS_ADMIN))
		return -1;
	switch (_IOC_NR(cmd)) {
	case 0x02:
		kqxt_dbg = (u32)arg;
		printk("kqxt: debug changed %x\n", kqxt_dbg);
		return 0;
	case 0x03:
		kqxt_dbg1 = (u32)arg;
		printk("kqxt: debug1 changed %x\n", kqxt_dbg1);
		return 0;
	// USER replaces MODE, so flags 0x00010000 become 0x00020000; the other bits stay.
	case 0x04:
		*flags = (*flags & ~KQXT_FLOG_MODE) | KQXT_FLOG_USER;
		return 0;
	// Adds KERNEL and leaves USER and MODE as they are, so user and kernel reporting can be on
	// together.
	case 0x05:
		*flags |= KQXT_FLOG_KERNEL;
		return 0;
	// The reverse of 0x04 and 0x05: 0x00060000 becomes 0x00010000.
	case 0x06:
		*flags = (*flags & ~(KQXT_FLOG_USER | KQXT_FLOG_KERNEL)) | KQXT_FLOG_MODE;
		return 0;
	case 0x07:
		*flags |= KQXT_FLOG_SKIP | KQXT_FLOG_RET8;
		return 0;
	case 0x08:
		*flags &= ~(KQXT_FLOG_SKIP | KQXT_FLOG_RET8);
		return 0;
	case 0x09:
		*flags |= KQXT_FLOG_NOOVERWRITE;
		return 0;
	case 0x0A:
		*flags &= ~KQXT_FLOG_NOOVERWRITE;
		return 0;
	case 0x0B:
		return kqxt_entry_read(ld, arg);
	// Discards the unread records by moving the read index. Their contents stay in the ring, so
	// the dump still shows them.
	case 0x0C:
		ld->flog->rindx = ld->flog->windx;
		return 0;
	case 0x12:
		kqxt_mchk_hw_init();
		return 0;
	case 0x13:
		return kqxt_getsta(arg, false);
	case 0x14:
		return kqxt_getsta(arg, true);
	case 0x1C:
		return 1;
	default:
		printk("htdp_ioctl: unknown command\n");
		return -1;
	}
}

// One mutex for all minors keeps two callers from taking the same record or mixing flag updates.
// It does not hold off a machine check.
long unlocked_kqxt_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	long ret;

	mutex_lock(&kqxt_ioctl_mutex);
	ret = kqxt_ioctl(file, cmd, arg);
	mutex_unlock(&kqxt_ioctl_mutex);
	return ret;
}

// The owner field pins the module while a descriptor is open, so unload waits for the last close.
static const struct file_operations kqxt_fops = {
	.owner = THIS_MODULE,
	.read = kqxt_read,
	.write = kqxt_write,
	.unlocked_ioctl = unlocked_kqxt_ioctl,
	.open = kqxt_open,
	.release = kqxt_close,
};

/* ---- the dump ---- */

static void kqxt_show_words(struct seq_file *m, const u32 *w, int n)
{
	int i;

	// Eight words a line, each line led by the address of its first word.
	for (i = 0; i < n; i++) {
		if (i % 8 == 0)
			seq_printf(m, "%s%08x: ", i ? "\n" : "", lo32(&w[i]));
		seq_printf(m, "%08x ", w[i]);
	}
	seq_printf(m, "\n");
}

static void kqxt_show_entry(struct seq_file *m, int i, const struct kqxt_mchk_entry *e)
{
	// The name is printed with a bound of 16, as the field may lack a terminating zero.
	seq_printf(m,
		   "%03d:  tbu_l %08x_%08x time:  %08x %08x\n mcaru:mcar %02x_%08x flags: %08x  ret %08x\n"
		   " msr:  %08x      mcsr: %08x  mcsrr0: %08x mcsrr1: %08x\n"
		   " nip:  %08x   current: %08x     pid: %08x   name: %.16s\n"
		   " pnip: %08x     pcode: %08x    code: %08x\n",
		   i, e->tbu, e->tbl, e->tsec, e->tnsec, e->mcaru, e->mcar, e->flags, e->ret, e->msr,
		   e->mcsr, e->mcsrr0, e->mcsrr1, e->nip, e->current_task, e->pid, e->name, e->pnip,
		   e->pcode, e->code);
}

// Prints the logs without consuming them: no index moves, and records already read appear again.
static int kqxt_show(struct seq_file *m, void *v)
{
	int d, i;

	(void)v;
	seq_printf(m,
		   "\nkqxt:  Version %d.%d.%d\n kqxt_flags  %08x kqxt_dbg      %08x kqxt_dbg1   %08x kqxt_cpurev %08x\n"
		   " kqxt_type   %08x kqxt_mvtlb  %08x\n mchk_low    %08x mchk_hi       %08x kqx_mchk    %08x \n",
		   KQXT_VERSION_MAJOR, KQXT_VERSION_MINOR, KQXT_VERSION_PATCH, kqxt_flags, kqxt_dbg, kqxt_dbg1,
		   kqxt_cpurev, kqxt_type, kqxt_memvtlb, (u32)mchk_low, (u32)mchk_hi, lo32(k_kqx_mchk));
	for (d = 0; d < KQXT_NLOG; d++) {
		struct kqxt_flog *fl = &kqxt_flog[d];

		// Descriptors of size 0 have no entry array to walk.
		if (!fl->size)
			continue;
		seq_printf(m,
			   "\nkqxt_flog [%d] @ %08x\n flog_flags  %08x\n flog_rindx  %08x flog_windx  %08x flog_size   %08x flog_       %08x\n",
			   d, lo32(fl), fl->flags, fl->rindx, fl->windx, fl->size, lo32(fl->entry));
		if (d == 1) {
			seq_printf(m, "\nmt_mchk:\n");
			// Walks the whole array rather than rindx to windx; nonzero flags mark a slot that was
			// filled.
			for (i = 0; i < fl->size; i++)
				if (mt_mchk[i].flags)
					kqxt_show_entry(m, i, &mt_mchk[i]);
		} else if (d == 2) {
			seq_printf(m, "\nmt_htlog:\n");
			for (i = 0; i < fl->size; i++) {
				const struct kqxt_htlog_entry *h = &mt_htlog[i];

				if (!h->base.flags)
					continue;
				kqxt_show_entry(m, i, &h->base);
				seq_printf(m,
					   "hedr:    %08x  heier:   %08x hecdr:  %08x hecsr: %08x\nhec_0_r: %08x  hec_1_r: %08x hec_2_r:%08x\n",
					   h->hedr, h->heier, h->hecdr, h->hecsr, h->hec_0_r, h->hec_1_r, h->hec_2_r);
			}
		} else if (d == 3) {
			seq_printf(m, "\nmt_mchk_sram:\n");
			for (i = 0; i < fl->size; i++) {
				const struct kqxt_sram_entry *s = &mt_mchk_sram[i];
				int r;

				if (!s->base.flags)
					continue;
				kqxt_show_entry(m, i, &s->base);
				// Four registers a line, each followed by its pgpr word in brackets.
				for (r = 0; r < 32; r++) {
					if (r % 4 == 0)
						seq_printf(m, "\nR%02d:", r);
					seq_printf(m, " %08x (%08x)", s->gpr[r], s->pgpr[r]);
				}
				seq_printf(m, "\n\n");
				seq_printf(m,
					   "l2ctl:   %08x  l2bar0:  %08x l2captdatah %08x l2captdatal: %08x\n"
					   "captecc: %08x  errdet:  %08x errdis      %08x errinten:    %08x\n"
					   "errattr: %08x  errattrh:%08x errattrl:   %08x\n",
					   s->l2ctl, s->l2bar0, s->l2captdatah, s->l2captdatal, s->l2captecc,
					   s->l2errdet, s->l2errdis, s->l2errinten, s->l2errattr, s->l2erraddrh,
					   s->l2erraddrl);
			}
		}
	}
	seq_printf(m, "\nkqxt_err:\n");
	kqxt_show_words(m, kqxt_err, KQXT_NERR);
	seq_printf(m, "kqxt_info:\n");
	kqxt_show_words(m, kqxt_info, KQXT_NINFO);
	seq_printf(m, "\nko_kqx_mchk_hdlr:\n");
	{
		u32 slots[KQXT_NHDLR];

		for (i = 0; i < KQXT_NHDLR; i++)
			slots[i] = lo32((void *)ko_kqx_mchk_hdlr[i]);
		for (i = 0; i < KQXT_NHDLR; i++) {
			if (i % 8 == 0)
				seq_printf(m, "%08x: ", lo32(&ko_kqx_mchk_hdlr[i]));
			seq_printf(m, "%08x ", slots[i]);
		}
		seq_printf(m, "\n");
	}
	return 0;
}

static int kqxt_proc_open(struct inode *inode, struct file *file)
{
	(void)inode;
	// kqxt_show produces the whole text in one call; single_open allocates state that
	// single_release frees, so the two must stay paired.
	return single_open(file, kqxt_show, NULL);
}

static const struct file_operations kqxt_proc_fops = {
	.owner = THIS_MODULE,
	.llseek = seq_lseek,
	.read = seq_read,
	.open = kqxt_proc_open,
	.release = single_release,
};

/* ---- sysctl ---- */

int kqxt_do_kqxt_dbg(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
		     loff_t *ppos)
{
	// Saved first, because proc_dointvec writes the new value straight into kqxt_dbg.
	u32 old = kqxt_dbg;
	u32 set;
	int ret = proc_dointvec(table, write, buffer, lenp, ppos);

	if (ret || !write || kqxt_dbg == old)
		return ret;
	// Acts on bits that went from 0 to 1: from 0x01004010 to 0x03004010 that is 0x02000000.
	// Clearing a bit undoes nothing.
	set = kqxt_dbg & ~old;
	if (set & KQXT_DBG_HW_MCHK) {
		printk("kqxtraps: hw mchecks enabled (wb, wdt).\n");
		kqxt_mchk_hw_init();
	}
	if (set & KQXT_DBG_PANIC) {
		printk("kqxtraps: forcing kqxt panic reboot.\n");
		panic("kqxtraps: forcing panic\n");
	}
	return ret;
}

// .data must be kqxt_dbg itself, since the handler compares that variable before and after. The
// empty entry ends the table.
static struct ctl_table kqxt_dbg_table[] = {
	{
		.procname = "kqxt_dbg",
		.data = &kqxt_dbg,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = kqxt_do_kqxt_dbg,
	},
	{}
};

static struct ctl_table kqxt_root_table[] = {
	{
		.procname = "kqxt",
		.mode = 0555,
		.child = kqxt_dbg_table,
	},
	{}
};

/* ---- load and unload ---- */

static int kqxt_reboot_event(struct notifier_block *nb, unsigned long event, void *p)
{
	(void)nb;
	(void)event;
	(void)p;
	// Takes no action and lets the rest of the notifier chain run.
	return NOTIFY_DONE;
}

static struct notifier_block kqxt_reboot_nb = {
	.notifier_call = kqxt_reboot_event,
};

// A missing proc directory fails the load before anything else is registered. A missing dump file
// or a taken major is logged and the load goes on.
static int kqxt_init_module(void)
{
	// These debug bits have the same values as the ring flags, so they can be copied over
	// unchanged.
	static const u32 flog_bits[] = {0x10000, 0x20000, 0x40000, 0x80000, 0x100000, 0x200000};
	unsigned int i;
	int r;

	snprintf(kqxt_version, sizeof(kqxt_version), "%d.%d.%d", KQXT_VERSION_MAJOR, KQXT_VERSION_MINOR,
		 KQXT_VERSION_PATCH);
	printk(KERN_INFO "kqxt.o loaded. %s Date Jul 22 2017 06:16:43\n", kqxt_version);
	printk(KERN_INFO "kqx trap handler %s\n", kqxt_version);
	// Sets the end of the direct window before a handler can ask kqxt_v2p for an address.
	kqxt_set_memvtlb();

	kqxt_proc_dir = proc_mkdir(KQXT_PROC_DIR, NULL);
	if (!kqxt_proc_dir) {
		printk("kqxt_init_module() Failed to create %s\n", KQXT_PROC_DIR);
		return -ENOMEM;
	}
	kqxt_proc_all = proc_create(KQXT_PROC_ALL, 0, kqxt_proc_dir, &kqxt_proc_fops);
	if (!kqxt_proc_all)
		printk("kqxt_init_module() Failed to create %s\n", KQXT_PROC_DIR "/" KQXT_PROC_ALL);

	kqxt_cpurev = zovp_svr & 0xF0;
	r = register_chrdev(KQXT_MAJOR, KQXT_NAME, &kqxt_fops);
	if (r)
		printk("mtdp: major device number %d\n", r);
	// For a fixed major, success is 0 and failure negative. The flag keeps unload from releasing a
	// major that another driver holds.
	if (r >= 0)
		kqxt_flags |= KQXT_F_REGISTERED;
	memset(kqxt_err, 0, sizeof(kqxt_err));
	memset(kqxt_info, 0, sizeof(kqxt_info));
	register_reboot_notifier(&kqxt_reboot_nb);
	kqxt_sysctl_header = register_sysctl_table(kqxt_root_table);

	if (!k_kqx_mchk) {
		printk("kqxp: no kqx_trap in kernel.  No HID1 change.  Terminating.\n");
		// Undoes the steps above in reverse order; the proc file has to go before its directory.
		if (kqxt_sysctl_header)
			unregister_sysctl_table(kqxt_sysctl_header);
		kqxt_sysctl_header = NULL;
		unregister_reboot_notifier(&kqxt_reboot_nb);
		if (kqxt_flags & KQXT_F_REGISTERED)
			unregister_chrdev(KQXT_MAJOR, KQXT_NAME);
		kqxt_flags &= ~KQXT_F_REGISTERED;
		if (kqxt_proc_all)
			remove_proc_entry(KQXT_PROC_ALL, kqxt_proc_dir);
		remove_proc_entry(KQXT_PROC_DIR, NULL);
		kqxt_proc_all = kqxt_proc_dir = NULL;
		return -ENODEV;
	}

	// With kqxt_dbg 0x01234010 the flags of ring 1 go from 0x00180000 to 0x00190000, then to
	// 0x001A0000 as USER drops MODE, and end at 0x003A0000.
	for (i = 0; i < sizeof(flog_bits) / sizeof(flog_bits[0]); i++) {
		if (!(kqxt_dbg & flog_bits[i]))
			continue;
		kqxt_flog[1].flags |= flog_bits[i];
		if (flog_bits[i] == KQXT_FLOG_USER)
			kqxt_flog[1].flags &= ~KQXT_FLOG_MODE;
	}
	kqxt_flags |= KQXT_F_LOADED;
	if (kqxt_dbg & KQXT_DBG_HW_MCHK)
		kqxt_mchk_hw_init();
	return 0;
}

static void kqxt_cleanup_module(void)
{
	int i;

	// A minor that was not opened has a timer that setup_timer has not initialised, hence the test
	// of open.
	for (i = 0; i < KQXT_NLOG; i++)
		if (mt_ldev[i].open)
			del_timer_sync(&mt_ldev[i].timer);
	if (kqxt_flags & KQXT_F_REGISTERED)
		unregister_chrdev(KQXT_MAJOR, KQXT_NAME);
	unregister_reboot_notifier(&kqxt_reboot_nb);
	if (kqxt_sysctl_header)
		unregister_sysctl_table(kqxt_sysctl_header);
	if (kqxt_proc_all)
		remove_proc_entry(KQXT_PROC_ALL, kqxt_proc_dir);
	remove_proc_entry(KQXT_PROC_DIR, NULL);
	ko_kqx_mchk_hdlr[3] = NULL;
	ko_kqx_mchk_hdlr[2] = NULL;
	// Goes through the pointer, so it clears whichever word k_kqx_mchk refers to at unload.
	if (kqxt_flags & KQXT_F_LOADED)
		*k_kqx_mchk = 0;
}

module_init(kqxt_init_module);
module_exit(kqxt_cleanup_module);

MODULE_LICENSE("GPL");
MODULE_VERSION("0.0.6");
MODULE_DESCRIPTION("kqx trap handler");
