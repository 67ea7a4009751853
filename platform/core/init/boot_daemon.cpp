// A simulated platform daemon after boot: it claims a task slot of the
// system page and reads its entry back through its own mapping of the page.
#include <sim/exec.h>
#include <sim/process.h>
#include <sim/time.h>
#include <sim/user.h>
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/sched.h>
#include <sim/task_hooks.h>

namespace {
constexpr uint32_t SYSPAGE_USER_ADDR = 0xBFFFE000u;
constexpr int PRCTL_NR = 171;
constexpr int PR_START_EXPORT_TASK_USTIME = 17;

// Builds the value byte by byte, so the host's byte order and alignment do not matter: 00 00 01 02
// gives 258.
uint32_t be32(const uint8_t *b)
{
	return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}
} // namespace

namespace sim {

int boot_syspage_daemon(const char *comm, unsigned long ticks, struct task_struct **daemon)
{
	struct task_struct *p = process_create(comm, true);
	if (!p)
		return -ENOMEM;
	// Handed out before exec, so the caller has the task even when a later step fails.
	if (daemon)
		*daemon = p;
	int ret = exec(p);
	if (ret)
		return ret;
	long slot;
	{
		ActAs as(p);
		slot = sim_syscall(PRCTL_NR, PR_START_EXPORT_TASK_USTIME, 0, 0, 0, 0, 0);
	}
	// Slot 0 counts as a failure too and becomes -EBUSY, while a negative result is passed on;
	// success therefore returns a positive slot.
	if (slot <= 0) {
		printk(KERN_ERR "%s[%d]: no syspage slot (%ld)\n", comm, p->pid, slot);
		return slot < 0 ? (int)slot : -EBUSY;
	}
	set_tick_task(p, true);
	advance_jiffies(ticks);
	set_tick_task(nullptr);

	// Entries are 12 bytes, three big-endian words, and start 24 bytes into the page: slot 1 is at
	// offset 36, address 0xBFFFE024.
	uint8_t magic[4], entry[12];
	if (!user_read(SYSPAGE_USER_ADDR, magic, sizeof(magic), p->mm) ||
	    !user_read(SYSPAGE_USER_ADDR + 24 + 12 * (uint32_t)slot, entry, sizeof(entry), p->mm)) {
		printk(KERN_ERR "%s[%d]: syspage not mapped\n", comm, p->pid);
		return -EFAULT;
	}
	printk(KERN_INFO "%s[%d]: syspage at 0x%08x magic 0x%08x, slot %ld: pid %u utime %u ms stime %u ms\n",
	       comm, p->pid, SYSPAGE_USER_ADDR, be32(magic), slot, be32(entry), be32(entry + 4),
	       be32(entry + 8));
	return (int)slot;
}

} // namespace sim
