// The system page: layout, set-up, the tick writers, task slots, the
// mapping at exec, and the page's controls (prctl, vm sysctl entries,
// /proc/exiting_bays, system call 224).
#include <gtest/gtest.h>

#include <linux/syspage.h>
#include <linux/sched.h>
#include <linux/mm.h>
#include <linux/jiffies.h>
#include <linux/capability.h>
#include <asm/time.h>
#include <linux/mutex.h>
#include <linux/signal.h>

#include <sim/kernel.h>
#include <sim/task_hooks.h>
#include <sim/sysctl_binary.h>
#include "syspage_fixture.h"
#include <sim/exec.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

u32 be32_at(const void *base, size_t off)
{
	const u8 *b = (const u8 *)base + off;
	return (u32)b[0] << 24 | (u32)b[1] << 16 | (u32)b[2] << 8 | b[3];
}

const u8 *page_bytes() { return (const u8 *)syspage_kaddr; }

u32 slot_pid(int i) { return be32_at(syspage_kaddr, 24 + 12 * i); }
u32 slot_utime(int i) { return be32_at(syspage_kaddr, 24 + 12 * i + 4); }
u32 slot_stime(int i) { return be32_at(syspage_kaddr, 24 + 12 * i + 8); }

u64 page_uptime()
{
	return (u64)be32_at(syspage_kaddr, 8) << 32 | be32_at(syspage_kaddr, 12);
}

class Syspage : public SyspageFixture {};

/* ---- layout and set-up ---- */

TEST_F(Syspage, RecordLayoutAndMagic)
{
	const u8 *p = page_bytes();
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(sizeof(struct syspage), 3832u);
	/* magic, big-endian whatever the host's order */
	EXPECT_EQ(p[0], 0x20);
	EXPECT_EQ(p[1], 0x08);
	EXPECT_EQ(p[2], 0x02);
	EXPECT_EQ(p[3], 0x14);
	EXPECT_EQ(be32_at(p, 16), (u32)ppc_tb_freq);
	EXPECT_NE(ppc_tb_freq, 0u);
	/* Field setters land at the user-visible offsets. */
	syspage_kaddr->log_level = 0xA5;
	syspage_kaddr->chassis_type = 0x5A;
	syspage_kaddr->sock_role = 1;
	EXPECT_EQ(p[5], 0xA5);
	EXPECT_EQ(p[6], 0x5A);
	EXPECT_EQ(p[3824], 1);
	syspage_kaddr->log_level = 0;
	syspage_kaddr->chassis_type = 0;
	syspage_kaddr->sock_role = 0;
	/* reserved bytes and the tail of the page stay zero */
	for (size_t off : {4u, 20u, 21u, 22u, 23u})
		EXPECT_EQ(p[off], 0) << off;
	for (size_t off = 3825; off < 4096; off++)
		ASSERT_EQ(p[off], 0) << off;
	EXPECT_TRUE(sim::log_contains("Syspage size 3832 bytes, 300 task entries"));
}

TEST_F(Syspage, UptimeFollowsJiffies64SinceBoot)
{
	tick(1);
	u64 first = page_uptime();
	EXPECT_EQ(first, (jiffies_64 - INITIAL_JIFFIES) * 4);
	tick(1);
	EXPECT_EQ(page_uptime(), first + 4);
	tick(10);
	EXPECT_EQ(page_uptime(), first + 44);
}

TEST_F(Syspage, UptimeHighWordIsWrittenPastFourBillionMs)
{
	/* 2^32 ms and 20 more: the writer alone, with jiffies_64 far on */
	u64 saved = jiffies_64;
	jiffies_64 = INITIAL_JIFFIES + (1ull << 32) / 4 + 5;
	syspage_update_uptime();
	jiffies_64 = saved;
	EXPECT_EQ(be32_at(syspage_kaddr, 8), 1u);
	EXPECT_EQ(be32_at(syspage_kaddr, 12), 20u);
	tick(1);
	EXPECT_EQ(page_uptime(), (jiffies_64 - INITIAL_JIFFIES) * 4);
}

TEST_F(Syspage, ModulesBindTheImagesExports)
{
	ASSERT_EQ(sim::insmod("syspage_reader"), 0) << sim::dmesg();
	EXPECT_EQ(sim::rmmod("syspage_reader"), 0);
	/* the role byte is set by an outside module through the same address */
	syspage_kaddr->sock_role = 1;
	EXPECT_EQ(sim::insmod("syspage_reader"), -EBUSY);
	syspage_kaddr->sock_role = 0;
}

/* ---- task slots ---- */

TEST_F(Syspage, FirstClaimIsSlotOneAndDuplicateKeepsIt)
{
	task_struct *t = new_process("pzrd", true);
	act_as(t);
	EXPECT_EQ(start_export_task_ustime(), 1);
	EXPECT_EQ(t->ustime_index, 1);
	EXPECT_EQ(slot_pid(1), (u32)t->pid);
	EXPECT_EQ(slot_pid(0), 0u);

	sim::log_clear();
	EXPECT_EQ(start_export_task_ustime(), 1);
	EXPECT_EQ(sim::log_count("duplicate task ustime index 1"), 1);
	EXPECT_EQ(slot_pid(2), 0u);
}

TEST_F(Syspage, FullTableRefusesThenReusesLowestFreedSlot)
{
	std::vector<task_struct *> holders;
	for (int i = 1; i < SYSPAGE_TASK_ENTRIES; i++) {
		task_struct *t = new_process("holder", true);
		act_as(t);
		ASSERT_EQ(start_export_task_ustime(), i);
		holders.push_back(t);
	}
	task_struct *late = new_process("late", true);
	act_as(late);
	sim::log_clear();
	EXPECT_EQ(start_export_task_ustime(), -1);
	EXPECT_EQ(late->ustime_index, 0);
	EXPECT_TRUE(sim::log_contains("export task ustime failed"));

	/* Two holders leave; the claim takes the lower of the two slots. */
	exit_task(holders[200]);
	exit_task(holders[36]);
	EXPECT_EQ(slot_pid(37), 0u);
	act_as(late);
	EXPECT_EQ(start_export_task_ustime(), 37);
	task_struct *later = new_process("later", true);
	act_as(later);
	EXPECT_EQ(start_export_task_ustime(), 201);
}

TEST_F(Syspage, ChildStartsWithoutSlotAndExitReleases)
{
	task_struct *parent = new_process("parent", true);
	act_as(parent);
	ASSERT_EQ(start_export_task_ustime(), 1);

	task_struct *child = fork_task(parent);
	EXPECT_EQ(child->ustime_index, 0);
	act_as(child);
	EXPECT_EQ(start_export_task_ustime(), 2);

	/* account some time, then exit: the slot is cleared whole */
	run_ticks(child, 3, true);
	EXPECT_NE(slot_utime(2), 0u);
	exit_task(child);
	EXPECT_EQ(child->ustime_index, 0);
	EXPECT_EQ(slot_pid(2), 0u);
	EXPECT_EQ(slot_utime(2), 0u);
	EXPECT_EQ(slot_stime(2), 0u);
	EXPECT_EQ(slot_pid(1), (u32)parent->pid);
}

TEST_F(Syspage, TickWritesOnlyTheRunningThreadsTimes)
{
	task_struct *a = new_process("a", true);
	task_struct *b = new_process("b", true);
	act_as(a);
	ASSERT_EQ(start_export_task_ustime(), 1);
	act_as(b);
	ASSERT_EQ(start_export_task_ustime(), 2);

	run_ticks(a, 5, true);	/* 5 user ticks: 20 ms */
	run_ticks(a, 2, false);	/* 2 system ticks: 8 ms */
	EXPECT_EQ(slot_utime(1), 20u);
	EXPECT_EQ(slot_stime(1), 8u);
	EXPECT_EQ(slot_utime(2), 0u);

	run_ticks(b, 1, true);
	EXPECT_EQ(slot_utime(2), 4u);
	EXPECT_EQ(slot_utime(1), 20u);	/* a did not run: unchanged */
	EXPECT_EQ(slot_pid(1), (u32)a->pid);
}

TEST_F(Syspage, TickAddsTheDeadThreadsOfTheGroup)
{
	task_struct *leader = new_process("grp", true);
	task_struct *thr = new_thread(leader);
	run_ticks(thr, 3, true);	/* 12 ms of user time, then it dies */
	run_ticks(thr, 1, false);
	exit_task(thr);

	act_as(leader);
	ASSERT_EQ(start_export_task_ustime(), 1);
	/* at the claim, only the thread's own times */
	EXPECT_EQ(slot_utime(1), 0u);
	run_ticks(leader, 1, true);
	EXPECT_EQ(slot_utime(1), 16u);
	EXPECT_EQ(slot_stime(1), 4u);
}

TEST_F(Syspage, InterruptedLockWaitsChangeNothing)
{
	task_struct *p = new_process("sig", true);
	mutex_lock(&syspage_mutex);
	mutex_lock(&syspage_exiting_bays_mutex);
	ASSERT_EQ(send_sig(SIGUSR1, p, 1), 0);
	sim::log_clear();
	int claim = -2;
	long written = 0;
	{
		sim::ProcessThread th(p, [&] {
			claim = start_export_task_ustime();
			written = sim::write_file("/proc/exiting_bays", "0x81\n");
		});
		th.join();
	}
	mutex_unlock(&syspage_exiting_bays_mutex);
	mutex_unlock(&syspage_mutex);
	sim::deliver_signals(p);

	/* the claim gives the thread's current index, 0 */
	EXPECT_EQ(claim, 0);
	EXPECT_EQ(p->ustime_index, 0);
	EXPECT_EQ(slot_pid(1), 0u);
	EXPECT_TRUE(sim::log_contains("couldn't lock syspage mutex start_export_task_ustime, ret -4"));
	/* the write reports the interruption and leaves the bays alone */
	EXPECT_EQ(written, -EINTR);
	EXPECT_EQ(page_bytes()[7], 0);
	EXPECT_TRUE(sim::log_contains("couldn't lock syspage mutex set_syspage_exiting_bays, ret -4"));
}

/* ---- the mapping at exec ---- */

TEST_F(Syspage, ExecMapsPageReadOnlyForPrivilegedCredentials)
{
	task_struct *t = new_process("daemon", true);
	act_as(t);
	/* The new program drops the capability; the decision was made with
	 * the credentials held before the exec. */
	ASSERT_EQ(exec_program(t, /*setuid_root=*/false, /*drop_caps=*/true), 0);
	EXPECT_FALSE(capable(CAP_SYS_ADMIN));
	MappingInfo m;
	ASSERT_TRUE(find_mapping(t, SYSPAGE_UADDR, &m));
	EXPECT_EQ(m.start, SYSPAGE_UADDR);
	EXPECT_EQ(m.end - m.start, 4096ul);
	EXPECT_TRUE(m.flags & VM_READ);
	EXPECT_TRUE(m.flags & VM_MAYREAD);
	EXPECT_FALSE(m.flags & (VM_WRITE | VM_MAYWRITE | VM_EXEC | VM_MAYEXEC));

	/* Read as the process reads it; a write faults. */
	u8 buf[SYSPAGE_RECORD_SIZE];
	ASSERT_EQ(read_user(t, SYSPAGE_UADDR, buf, sizeof(buf)), 0);
	EXPECT_EQ(0, memcmp(buf, syspage_kaddr, sizeof(buf)));
	EXPECT_EQ(be32_at(buf, 0), SYSPAGE_MAGIC);
	EXPECT_EQ(be32_at(buf, 16), (u32)ppc_tb_freq);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
	/* On the board's byte order a plain load gives the values. */
	u32 magic, tb;
	memcpy(&magic, buf, 4);
	memcpy(&tb, buf + 16, 4);
	EXPECT_EQ(magic, SYSPAGE_MAGIC);
	EXPECT_EQ(tb, (u32)ppc_tb_freq);
#endif
	u8 one = 1;
	EXPECT_NE(write_user(t, SYSPAGE_UADDR, &one, 1), 0);
	EXPECT_EQ(page_bytes()[0], 0x20);

	/* A child keeps the mapping through fork; its own exec tests again,
	 * with the credentials it has then (none: the program dropped them). */
	task_struct *c = fork_task(t);
	ASSERT_TRUE(find_mapping(c, SYSPAGE_UADDR, &m));
	u8 cmagic[4];
	ASSERT_EQ(read_user(c, SYSPAGE_UADDR, cmagic, 4), 0);
	EXPECT_EQ(be32_at(cmagic, 0), SYSPAGE_MAGIC);
	ASSERT_EQ(exec_program(c, false, false), 0);
	EXPECT_FALSE(find_mapping(c, SYSPAGE_UADDR, &m));

	/* Initial stacks end below the page, also when randomised. */
	EXPECT_EQ(stack_top(t), SYSPAGE_UADDR);
	task_struct *r = new_process("rnd", true);
	sim::ExecDesc desc;
	desc.randomize_stack = true;
	desc.random_pages = 0x7FF;
	ASSERT_EQ(sim::exec(r, desc), 0);
	EXPECT_EQ(stack_top(r), SYSPAGE_UADDR - 0x7FFul * 4096);
	EXPECT_TRUE(find_mapping(r, stack_top(r) - 4096, &m));
	ASSERT_TRUE(find_mapping(r, SYSPAGE_UADDR, &m));
	EXPECT_EQ(m.end - m.start, 4096ul);
}

TEST_F(Syspage, DaemonAfterBootReadsItsSlotThroughTheMapping)
{
	sim::log_clear();
	task_struct *d = nullptr;
	int slot = sim::boot_syspage_daemon("pzrd", 25, &d);
	ASSERT_NE(d, nullptr);
	adopt(d);
	ASSERT_EQ(slot, 1);
	EXPECT_TRUE(sim::log_contains("magic 0x20080214, slot 1: pid "));
	EXPECT_TRUE(sim::log_contains(" utime 100 ms stime 0 ms"));
}

TEST_F(Syspage, ExecDoesNotMapForUnprivilegedOrNegativeExitSignal)
{
	task_struct *u = new_process("user", false);
	act_as(u);
	ASSERT_EQ(exec_program(u, /*setuid_root=*/true, false), 0);
	EXPECT_TRUE(capable(CAP_SYS_ADMIN)); /* the new program is root... */
	MappingInfo m;
	EXPECT_FALSE(find_mapping(u, SYSPAGE_UADDR, &m)); /* ...but no page */

	task_struct *p = new_process("priv", true);
	p->exit_signal = -1;
	act_as(p);
	ASSERT_EQ(exec_program(p, false, false), 0);
	EXPECT_FALSE(find_mapping(p, SYSPAGE_UADDR, &m));
}

TEST_F(Syspage, PrivilegeCheckMarksSuperUserUse)
{
	task_struct *p = new_process("priv", true);
	act_as(p);
	p->flags &= ~PF_SUPERPRIV;
	for (int cls : {0, 2, 3, 4, 5})
		EXPECT_NE(vexmor_capable(cls), 0) << cls;
	EXPECT_TRUE(p->flags & PF_SUPERPRIV);

	task_struct *u = new_process("user", false);
	act_as(u);
	for (int cls : {0, 2, 3, 4, 5})
		EXPECT_EQ(vexmor_capable(cls), 0) << cls;
	EXPECT_FALSE(u->flags & PF_SUPERPRIV);
}

/* ---- a boot without a page ---- */

TEST_F(Syspage, AllocationFailureLeavesEveryWriterSkipping)
{
	struct syspage *saved = syspage_kaddr;
	u8 before[SYSPAGE_SIZE];
	memcpy(before, saved, sizeof(before));
	struct Restore {
		struct syspage *p;
		~Restore() { syspage_kaddr = p; }
	} restore{saved};

	syspage_kaddr = nullptr;
	fail_next_page_allocation();
	sim::log_clear();
	syspage_init();
	EXPECT_EQ(syspage_kaddr, nullptr);
	EXPECT_TRUE(sim::log_contains("syspage init failed"));

	task_struct *t = new_process("nopage", true);
	act_as(t);
	tick(3);
	EXPECT_EQ(start_export_task_ustime(), -1);
	EXPECT_EQ(t->ustime_index, 0);
	u32 ubuf = user_buffer(t, 256);
	EXPECT_EQ(sys_prctl(17, 0, 0, 0, 0), -1);
	EXPECT_EQ(sys_prctl(102, ubuf, 0, 0, 0), -EFAULT);
	EXPECT_EQ(sys_prctl(105, 3, 0, 0, 0), -EFAULT);
	EXPECT_EQ(sys_prctl(101, ubuf, 0, 0, 0), 0); /* needs no page */
	EXPECT_EQ(read_file(t, "/proc/exiting_bays").err, -EFAULT);
	EXPECT_EQ(write_file(t, "/proc/exiting_bays", "0x81\n"), -EFAULT);
	EXPECT_EQ(read_file(t, "/proc/sys/vm/syspage_log_level").err, -EFAULT);
	EXPECT_EQ(read_file(t, "/proc/sys/vm/syspage_tz_string").err, -EFAULT);
	EXPECT_EQ(read_file(t, "/proc/sys/vm/syspage_uaddr").text, "0\t3221217280\n");
	ASSERT_EQ(exec_program(t, false, false), 0);
	MappingInfo m;
	EXPECT_FALSE(find_mapping(t, SYSPAGE_UADDR, &m));
	EXPECT_EQ(0, memcmp(before, saved, sizeof(before)));
}

/* ---- prctl ---- */

TEST_F(Syspage, PrctlRefusesUnprivilegedBeforeAnythingElse)
{
	task_struct *u = new_process("user", false);
	act_as(u);
	/* bad pointers too: the privilege test comes first */
	for (int opt : {17, 101, 102, 103, 104, 105, 106, 107})
		EXPECT_EQ(sys_prctl(opt, 0x10, 0, 0, 0), -EPERM) << opt;
	EXPECT_EQ(u->ustime_index, 0);
	/* unprivileged callers through the system call see -1 too */
	EXPECT_EQ(sim_syscall(171, 105, 7, 0, 0, 0, 0), -1);
	EXPECT_EQ(syspage_kaddr->log_level, 0);
}

TEST_F(Syspage, PrctlPageTestComesBeforeTheCopy)
{
	task_struct *p = new_process("priv", true);
	act_as(p);
	struct syspage *saved = syspage_kaddr;
	struct Restore {
		struct syspage *p;
		~Restore() { syspage_kaddr = p; }
	} restore{saved};
	syspage_kaddr = nullptr;
	/* bad user pointer, but no page: EFAULT from the page test; 105/107
	 * do not touch user memory at all */
	for (int opt : {102, 103, 104, 105, 106, 107})
		EXPECT_EQ(sys_prctl(opt, 0x10, 0, 0, 0), -EFAULT) << opt;
	/* and without privilege the refusal comes before the page test */
	task_struct *u = new_process("user", false);
	act_as(u);
	for (int opt : {102, 103, 104, 105, 106, 107})
		EXPECT_EQ(sys_prctl(opt, 0x10, 0, 0, 0), -EPERM) << opt;
	act_as(p);
	syspage_kaddr = saved;
	/* with the page, a bad pointer fails in the copy */
	for (int opt : {101, 102, 103, 104, 106})
		EXPECT_EQ(sys_prctl(opt, 0x10, 0, 0, 0), -EFAULT) << opt;
	EXPECT_EQ(sys_prctl(105, 0x10, 0, 0, 0), 0);
	EXPECT_EQ(syspage_kaddr->log_level, 0x10);
}

TEST_F(Syspage, PrctlRoundTrips)
{
	task_struct *p = new_process("priv", true);
	act_as(p);
	u32 ub = user_buffer(p, 512);
	u8 out[256];

	/* 101: the page's user address as a 64-bit big-endian value */
	ASSERT_EQ(sys_prctl(101, ub, 0, 0, 0), 0);
	ASSERT_EQ(read_user(p, ub, out, 8), 0);
	const u8 uaddr[8] = {0, 0, 0, 0, 0xBF, 0xFF, 0xE0, 0x00};
	EXPECT_EQ(0, memcmp(out, uaddr, 8));

	/* 105/104 and 107/106: low 8 bits */
	EXPECT_EQ(sys_prctl(105, 0x1FF, 0, 0, 0), 0);
	EXPECT_EQ(syspage_kaddr->log_level, 0xFF);
	ASSERT_EQ(sys_prctl(104, ub, 0, 0, 0), 0);
	ASSERT_EQ(read_user(p, ub, out, 1), 0);
	EXPECT_EQ(out[0], 0xFF);
	EXPECT_EQ(sys_prctl(107, 0x312, 0, 0, 0), 0);
	EXPECT_EQ(page_bytes()[6], 0x12);
	ASSERT_EQ(sys_prctl(106, ub + 1, 0, 0, 0), 0);
	ASSERT_EQ(read_user(p, ub + 1, out, 1), 0);
	EXPECT_EQ(out[0], 0x12);

	/* 103/102: 200 bytes as they are, no NUL needed */
	u8 tz[SYSPAGE_TZ_LEN];
	for (int i = 0; i < SYSPAGE_TZ_LEN; i++)
		tz[i] = (u8)('A' + i % 26);
	ASSERT_EQ(write_user(p, ub, tz, sizeof(tz)), 0);
	ASSERT_EQ(sys_prctl(103, ub, 0, 0, 0), 0);
	EXPECT_EQ(0, memcmp(syspage_kaddr->tz_string, tz, sizeof(tz)));
	ASSERT_EQ(write_user(p, ub, std::string(SYSPAGE_TZ_LEN, 'z').data(), SYSPAGE_TZ_LEN), 0);
	ASSERT_EQ(sys_prctl(102, ub, 0, 0, 0), 0);
	ASSERT_EQ(read_user(p, ub, out, SYSPAGE_TZ_LEN), 0);
	EXPECT_EQ(0, memcmp(out, tz, sizeof(tz)));
	/* the sysctl read of that text stops at the mirror's end */
	EXPECT_EQ(read_file(p, "/proc/sys/vm/syspage_tz_string").text,
		  std::string((const char *)tz, SYSPAGE_TZ_LEN) + "\n");

	/* 17 through the system call */
	EXPECT_EQ(sim_syscall(171, 17, 0, 0, 0, 0, 0), 1);
}

TEST_F(Syspage, PrctlSecurityHookAnswersFirstAndUnusedNumbersAreInvalid)
{
	task_struct *p = new_process("priv", true);
	act_as(p);
	sim_set_security_prctl([](int option, unsigned long, unsigned long, unsigned long,
				  unsigned long) -> int {
		return option == 105 ? -EACCES : -ENOSYS;
	});
	EXPECT_EQ(sys_prctl(105, 9, 0, 0, 0), -EACCES);
	EXPECT_EQ(syspage_kaddr->log_level, 0);
	EXPECT_EQ(sys_prctl(107, 9, 0, 0, 0), 0); /* declined: the switch runs */
	sim_set_security_prctl(nullptr);
	for (int opt : {99, 100, 108, 200})
		EXPECT_EQ(sys_prctl(opt, 0, 0, 0, 0), -EINVAL) << opt;
}

TEST_F(Syspage, SyscallMsaAnswersEnosys)
{
	EXPECT_STREQ(sim_syscall_name(224), "msa");
	EXPECT_EQ(sim_syscall(224, 0, 0, 0, 0, 0, 0), -ENOSYS);
	EXPECT_EQ(sys_msa(), -ENOSYS);
}

/* ---- vm sysctl entries ---- */

TEST_F(Syspage, SysctlUaddrAlwaysReadsTheTwoHalves)
{
	task_struct *u = new_process("user", false);
	EXPECT_EQ(read_file(u, "/proc/sys/vm/syspage_uaddr").text, "0\t3221217280\n");
	task_struct *p = new_process("priv", true);
	EXPECT_LT(write_file(p, "/proc/sys/vm/syspage_uaddr", "1 2\n"), 0);
	EXPECT_EQ(read_file(p, "/proc/sys/vm/syspage_uaddr").text, "0\t3221217280\n");
}

TEST_F(Syspage, SysctlTzStringIsCutTo199CharactersAndANul)
{
	task_struct *p = new_process("priv", true);
	std::string text(250, 'x');
	for (size_t i = 0; i < text.size(); i++)
		text[i] = (char)('a' + i % 26);
	EXPECT_EQ(write_file(p, "/proc/sys/vm/syspage_tz_string", text), (long)text.size());
	EXPECT_EQ(0, memcmp(syspage_kaddr->tz_string, text.data(), 199));
	EXPECT_EQ(syspage_kaddr->tz_string[199], '\0');
	EXPECT_EQ(read_file(p, "/proc/sys/vm/syspage_tz_string").text, text.substr(0, 199) + "\n");

	EXPECT_GT(write_file(p, "/proc/sys/vm/syspage_tz_string", "EST5EDT\n"), 0);
	EXPECT_STREQ(syspage_kaddr->tz_string, "EST5EDT");
	task_struct *u = new_process("user", false);
	EXPECT_EQ(read_file(u, "/proc/sys/vm/syspage_tz_string").text, "EST5EDT\n");
}

TEST_F(Syspage, SysctlWritesStartFromThePageNotAStaleMirror)
{
	task_struct *p = new_process("priv", true);
	act_as(p);
	/* mirror filled by a write, then the page changes under it */
	ASSERT_GT(write_file(p, "/proc/sys/vm/syspage_log_level", "7\n"), 0);
	EXPECT_EQ(syspage_kaddr->log_level, 7);
	ASSERT_EQ(sys_prctl(105, 9, 0, 0, 0), 0);
	/* a refused write leaves the page as prctl left it */
	EXPECT_LT(write_file(p, "/proc/sys/vm/syspage_log_level", "abc\n"), 0);
	EXPECT_EQ(syspage_kaddr->log_level, 9);
	/* so does an empty one */
	EXPECT_EQ(write_file(p, "/proc/sys/vm/syspage_log_level", ""), 0);
	EXPECT_EQ(syspage_kaddr->log_level, 9);
	EXPECT_EQ(read_file(p, "/proc/sys/vm/syspage_log_level").text, "9\n");

	ASSERT_GT(write_file(p, "/proc/sys/vm/syspage_tz_string", "UTC\n"), 0);
	u32 ub = user_buffer(p, 256);
	ASSERT_EQ(write_user(p, ub, std::string(SYSPAGE_TZ_LEN, 'q').data(), SYSPAGE_TZ_LEN), 0);
	ASSERT_EQ(sys_prctl(103, ub, 0, 0, 0), 0);
	/* an empty write changes nothing */
	EXPECT_EQ(write_file(p, "/proc/sys/vm/syspage_tz_string", ""), 0);
	EXPECT_EQ(std::string(syspage_kaddr->tz_string, SYSPAGE_TZ_LEN), std::string(SYSPAGE_TZ_LEN, 'q'));
}

TEST_F(Syspage, SysctlByteEntriesKeepTheLowEightBits)
{
	task_struct *p = new_process("priv", true);
	struct {
		const char *path;
		size_t off;
	} entries[] = {
		{"/proc/sys/vm/syspage_log_level", 5},
		{"/proc/sys/vm/syspage_chassis_type", 6},
	};
	for (auto &e : entries) {
		EXPECT_GT(write_file(p, e.path, "300\n"), 0) << e.path;
		EXPECT_EQ(page_bytes()[e.off], 300 & 0xFF) << e.path;
		EXPECT_EQ(read_file(p, e.path).text, "44\n") << e.path;
		((u8 *)syspage_kaddr)[e.off] = 200;
		EXPECT_EQ(read_file(p, e.path).text, "200\n") << e.path;
	}
	task_struct *u = new_process("user", false);
	EXPECT_EQ(read_file(u, "/proc/sys/vm/syspage_chassis_type").text, "200\n");
	EXPECT_LT(write_file(u, "/proc/sys/vm/syspage_chassis_type", "1\n"), 0);
	EXPECT_EQ(page_bytes()[6], 200);
}

/* ---- /proc/exiting_bays ---- */

TEST_F(Syspage, ExitingBaysFile)
{
	task_struct *p = new_process("priv", true);
	EXPECT_EQ(file_mode("/proc/exiting_bays"), 0644);
	struct {
		const char *text;
		long result;
		unsigned bays;
	} cases[] = {
		{"0x82\n", 5, 2},
		{"0x81", 4, 3},
		{"2", 1, 1},
		{"abc", -EIO, 1},
		{"\n", 1, 1},
		{"0x83 trailing", 4, 3},
		{"3\n", 2, 0},
		{"0203", 4, 3},		/* octal 0203 = 0x83 */
		{"-1\n", 3, 3},		/* all bits set: bit 7 marks */
		{"3", 1, 0},
	};
	for (auto &c : cases) {
		EXPECT_EQ(write_file(p, "/proc/exiting_bays", c.text), c.result) << c.text;
		EXPECT_EQ(page_bytes()[7], c.bays) << c.text;
	}
	EXPECT_EQ(read_file(p, "/proc/exiting_bays").text, "0\n");
	ASSERT_EQ(write_file(p, "/proc/exiting_bays", "0x82\n"), 5);
	EXPECT_EQ(read_file(p, "/proc/exiting_bays").text, "2\n");

	/* at most 20 bytes are taken */
	EXPECT_EQ(write_file(p, "/proc/exiting_bays", std::string(25, '0')), 20);

	/* uid 0 without CAP_SYS_ADMIN passes the file's mode, not the handler */
	sim::ProcessDesc desc;
	desc.comm = "rootnocap";
	desc.sys_admin = desc.net_admin = false;
	desc.uid = 0;
	task_struct *r = sim::process_create(desc);
	ASSERT_NE(r, nullptr);
	adopt(r);
	EXPECT_EQ(write_file(r, "/proc/exiting_bays", "0x81\n"), -EPERM);
	task_struct *u = new_process("user", false);
	EXPECT_LT(write_file(u, "/proc/exiting_bays", "0x81\n"), 0);
	EXPECT_EQ(read_file(u, "/proc/exiting_bays").text, "2\n");
	EXPECT_EQ(page_bytes()[7], 2);
}

/* ---- the numeric sysctl names ---- */

struct NumericSysctl {
	SyspageFixture *fx;
	task_struct *t;
	u32 ub;

	/* _sysctl({CTL_VM, n}) with an old buffer of oldlen bytes and/or new
	 * bytes; returns the call's result, *out the old value's bytes. */
	long call(int n, size_t oldlen, const void *newval, size_t newlen, std::string *out)
	{
		int name[2] = {2 /* CTL_VM */, n};
		u32 len32 = (u32)oldlen;
		EXPECT_TRUE(sim::user_write(ub, name, sizeof(name), t->mm));
		EXPECT_TRUE(sim::user_write(ub + 64, &len32, 4, t->mm));
		if (newlen) {
			EXPECT_TRUE(sim::user_write(ub + 512, newval, newlen, t->mm));
		}
		struct sysctl_args32 a = {};
		a.name = ub;
		a.nlen = 2;
		a.oldval = oldlen ? ub + 128 : 0;
		a.oldlenp = oldlen ? ub + 64 : 0;
		a.newval = newlen ? ub + 512 : 0;
		a.newlen = (u32)newlen;
		EXPECT_TRUE(sim::user_write(ub + 1024, &a, sizeof(a), t->mm));
		long r = sim_syscall(149, ub + 1024, 0, 0, 0, 0, 0);
		if (r == 0 && out && oldlen) {
			EXPECT_TRUE(sim::user_read(ub + 64, &len32, 4, t->mm));
			std::string bytes(len32, '\0');
			EXPECT_TRUE(sim::user_read(ub + 128, bytes.data(), len32, t->mm));
			*out = bytes;
		}
		return r;
	}
};

TEST_F(Syspage, NumericNamesReachTheVmEntries)
{
	task_struct *p = new_process("priv", true);
	act_as(p);
	NumericSysctl ns{this, p, user_buffer(p, 4096)};
	std::string out;

	/* 50: two 32-bit unsigned longs, the halves of the page's address */
	ASSERT_EQ(ns.call(50, 8, nullptr, 0, &out), 0);
	ASSERT_EQ(out.size(), 8u);
	u32 v[2];
	memcpy(v, out.data(), 8);
	EXPECT_EQ(v[0], 0u);
	EXPECT_EQ(v[1], 0xBFFFE000u);

	/* 52 and 53: ints */
	syspage_kaddr->log_level = 77;
	ASSERT_EQ(ns.call(52, 4, nullptr, 0, &out), 0);
	ASSERT_EQ(out.size(), 4u);
	int iv;
	memcpy(&iv, out.data(), 4);
	EXPECT_EQ(iv, 77);
	int nv = 0x105;
	ASSERT_EQ(ns.call(53, 0, &nv, sizeof(nv), nullptr), 0);
	EXPECT_EQ(syspage_kaddr->chassis_type, 5);

	/* 51: the string, its newline dropped */
	ASSERT_EQ(ns.call(51, 0, "CET-1CEST", 9, nullptr), 0);
	EXPECT_STREQ(syspage_kaddr->tz_string, "CET-1CEST");
	ASSERT_EQ(ns.call(51, 64, nullptr, 0, &out), 0);
	EXPECT_EQ(out, "CET-1CEST");

	/* unknown numbers under vm */
	EXPECT_EQ(ns.call(54, 4, nullptr, 0, &out), -ENOTDIR);

	/* unprivileged: reads yes, writes no */
	task_struct *u = new_process("user", false);
	act_as(u);
	NumericSysctl nu{this, u, user_buffer(u, 4096)};
	ASSERT_EQ(nu.call(52, 4, nullptr, 0, &out), 0);
	EXPECT_LT(nu.call(52, 0, &nv, sizeof(nv), nullptr), 0);
	EXPECT_EQ(syspage_kaddr->log_level, 77);
}

} // namespace
