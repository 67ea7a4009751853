#pragma once
// Test fixture of the system page: a page set up once per test program,
// processes played by the test, the simulated tick, exec, fork and exit.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <sim/mem.h>
#include <sim/process.h>
#include <sim/user.h>
#include <sim/vfs.h>

#include <linux/syspage.h>
#include <linux/sched.h>
#include <linux/mm.h>
#include <linux/errno.h>

#include <cstdint>

struct MappingInfo {
	unsigned long start, end, flags;
};

struct FileText {
	std::string text;
	int err;
};

class SyspageFixture : public testing::Test {
protected:
	void SetUp() override;
	void TearDown() override;

	/* processes */
	task_struct *new_process(const char *comm, bool admin);
	task_struct *new_thread(task_struct *leader);
	void adopt(task_struct *t) { made_.push_back(t); } /* ended after the test */
	void act_as(task_struct *t);
	task_struct *fork_task(task_struct *parent);
	void exit_task(task_struct *t);
	int exec_program(task_struct *t, bool setuid_root, bool drop_caps);
	unsigned long stack_top(task_struct *t);

	/* the tick: n ticks with t running (user or system mode) */
	void run_ticks(task_struct *t, int n, bool user);
	void tick(int n);

	/* memory */
	bool find_mapping(task_struct *t, unsigned long addr, MappingInfo *m);
	int read_user(task_struct *t, u32 uaddr, void *buf, size_t len);
	int write_user(task_struct *t, u32 uaddr, const void *buf, size_t len);
	u32 user_buffer(task_struct *t, size_t len);
	void fail_next_page_allocation();

	/* files, as process t */
	FileText read_file(task_struct *t, const std::string &path);
	long write_file(task_struct *t, const std::string &path, const std::string &text);
	unsigned int file_mode(const std::string &path);

private:
	std::unique_ptr<sim::ActAs> acting_;
	std::vector<task_struct *> made_;
};
