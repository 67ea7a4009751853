// The system page tests' fixture over the stand-in's processes, tick,
// exec, fork, user memory and files.
#include "syspage_fixture.h"

#include <linux/jiffies.h>
#include <sim/exec.h>
#include <sim/process.h>
#include <sim/time.h>

#include <fcntl.h>
#include <sys/mman.h>

namespace {
// Lives for the whole test program, not for one fixture object. It turns true only after both
// set-up calls succeed, so if an assertion fails on the way, the next test tries again.
bool page_ready;
}

void SyspageFixture::SetUp()
{
	if (!page_ready) {
		syspage_init();
		ASSERT_NE(syspage_kaddr, nullptr);
		ASSERT_EQ(syspage_controls_init(), 0);
		page_ready = true;
	}
	// Also catches an earlier test that pointed syspage_kaddr elsewhere and did not put it back.
	ASSERT_NE(syspage_kaddr, nullptr);
	/* every test starts from a page as set-up left it */
	struct syspage *sp = syspage_kaddr;
	sp->log_level = 0;
	sp->chassis_type = 0;
	sp->exiting_bays = 0;
	sp->sock_role = 0;
	memset(sp->tz_string, 0, sizeof(sp->tz_string));
	// Slots are checked, not cleared: ending a process gives its slot back, so a pid still here
	// means an earlier test left a holder alive.
	for (int i = 0; i < SYSPAGE_TASK_ENTRIES; i++)
		ASSERT_EQ(syspage_get_be32(&sp->tasks[i].pid), 0u) << "slot " << i << " left held";
}

void SyspageFixture::TearDown()
{
	// Stop acting and ticking first, so that no task ends while it is current or the target of a
	// tick.
	acting_.reset();
	sim::set_tick_task(nullptr);
	// Newest first, so threads and children end before the task they were made from. Releasing
	// waits for a second pass, when every task has ended.
	for (auto it = made_.rbegin(); it != made_.rend(); ++it)
		sim::process_end(*it);
	for (auto it = made_.rbegin(); it != made_.rend(); ++it)
		sim::process_release(*it);
	made_.clear();
}

task_struct *SyspageFixture::new_process(const char *comm, bool admin)
{
	task_struct *t = sim::process_create(comm, admin);
	// EXPECT, because gtest's ASSERT macros need a function returning void.
	EXPECT_NE(t, nullptr);
	made_.push_back(t);
	return t;
}

task_struct *SyspageFixture::new_thread(task_struct *leader)
{
	// Linux accepts CLONE_THREAD only with CLONE_SIGHAND, and that only with CLONE_VM.
	task_struct *t = sim::fork_process(leader, CLONE_VM | CLONE_THREAD | CLONE_SIGHAND);
	EXPECT_NE(t, nullptr);
	made_.push_back(t);
	return t;
}

void SyspageFixture::act_as(task_struct *t)
{
	// Without this reset the new guard would be built while the old one still lives, and the old
	// one would be destroyed last.
	acting_.reset();
	acting_ = std::make_unique<sim::ActAs>(t);
}

task_struct *SyspageFixture::fork_task(task_struct *parent)
{
	task_struct *t = sim::fork_process(parent, 0);
	EXPECT_NE(t, nullptr);
	made_.push_back(t);
	return t;
}

// The task stays in made_, so a test can still read its fields after the exit; TearDown releases
// it.
void SyspageFixture::exit_task(task_struct *t)
{
	if (current == t)
		acting_.reset();
	sim::process_end(t);
}

int SyspageFixture::exec_program(task_struct *t, bool setuid_root, bool drop_caps)
{
	sim::ExecDesc desc;
	desc.setuid_root = setuid_root;
	desc.drop_caps = drop_caps;
	return sim::exec(t, desc);
}

unsigned long SyspageFixture::stack_top(task_struct *t)
{
	return t->mm ? t->mm->start_stack : 0;
}

void SyspageFixture::run_ticks(task_struct *t, int n, bool user)
{
	sim::set_tick_task(t, user);
	sim::advance_jiffies(n);
	// Later plain tick() calls then charge no task. At 4 ms a tick, n = 5 in user mode adds 20 ms
	// to t's utime.
	sim::set_tick_task(nullptr);
}

void SyspageFixture::tick(int n)
{
	sim::advance_jiffies(n);
}

// On false, *m is left untouched.
bool SyspageFixture::find_mapping(task_struct *t, unsigned long addr, MappingInfo *m)
{
	if (!t->mm)
		return false;
	vm_area_struct *v = sim::user_find_vma((uint32_t)addr, t->mm);
	if (!v)
		return false;
	m->start = v->vm_start;
	m->end = v->vm_end;
	m->flags = v->vm_flags;
	return true;
}

int SyspageFixture::read_user(task_struct *t, u32 uaddr, void *buf, size_t len)
{
	return sim::user_read(uaddr, buf, len, t->mm) ? 0 : -EFAULT;
}

int SyspageFixture::write_user(task_struct *t, u32 uaddr, const void *buf, size_t len)
{
	return sim::user_write(uaddr, buf, len, t->mm) ? 0 : -EFAULT;
}

u32 SyspageFixture::user_buffer(task_struct *t, size_t len)
{
	u32 a = sim::user_map(len, PROT_READ | PROT_WRITE, t->mm);
	EXPECT_NE(a, 0u);
	return a;
}

void SyspageFixture::fail_next_page_allocation()
{
	// Call this right before the allocation meant to fail, since an earlier page allocation would
	// use up the failure.
	sim::fail_alloc_nth(1, sim::ALLOC_PAGES);
}

FileText SyspageFixture::read_file(task_struct *t, const std::string &path)
{
	// A guard local to this call; acting_ keeps the task chosen by act_as().
	sim::ActAs as(t);
	FileText r;
	r.err = sim::read_file(path, &r.text);
	return r;
}

long SyspageFixture::write_file(task_struct *t, const std::string &path, const std::string &text)
{
	sim::ActAs as(t);
	return sim::write_file(path, text);
}

unsigned int SyspageFixture::file_mode(const std::string &path)
{
	sim::Stat st;
	if (sim::stat(path, &st))
		return ~0u;
	return st.mode;
}
