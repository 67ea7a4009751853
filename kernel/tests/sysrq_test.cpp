// /proc/sysrq-crash: the reason text kept in the crash buffer and the
// crash through the oops path; sysrq_init's files and key handler.
#include <gtest/gtest.h>

#include <linux/proc_fs.h>
#include <linux/sysrq.h>
#include <linux/mm.h>
#include <linux/fs.h>
#include <linux/err.h>

#include <sim/kernel.h>
#include <sim/user.h>
#include <sim/vfs.h>

#include <cstring>
#include <string>

extern char sysrq_crash_buf[1024];
extern "C" int sysrq_init(void);

namespace {

TEST(SysrqInit, CrashFileFailureIsLoggedAndTheHandlerStillRegistered)
{
	if (sim::exists("/proc/sysrq-trigger"))
		remove_proc_entry("sysrq-trigger", nullptr);
	if (sim::exists("/proc/sysrq-crash"))
		remove_proc_entry("sysrq-crash", nullptr);
	sim::input_handler_forget("sysrq");
	sim::vfs_fail("proc_create", -ENOMEM, 1);
	EXPECT_EQ(sysrq_init(), 0);
	sim::vfs_fail_clear();
	EXPECT_TRUE(sim::log_contains("sysrq: Failed to register proc interface"));
	EXPECT_TRUE(sim::exists("/proc/sysrq-trigger"));
	EXPECT_FALSE(sim::exists("/proc/sysrq-crash"));
	EXPECT_TRUE(sim::input_handler_registered("sysrq"));
	remove_proc_entry("sysrq-trigger", nullptr);
}

/* A crash jumps out of the file's write: the entry's use count stays
 * taken, so the files, once made, are never removed again. */
class SysrqCrash : public testing::Test {
protected:
	void SetUp() override
	{
		if (!sim::exists("/proc/sysrq-crash")) {
			if (sim::exists("/proc/sysrq-trigger"))
				remove_proc_entry("sysrq-trigger", nullptr);
			sim::input_handler_forget("sysrq");
			ASSERT_EQ(sysrq_init(), 0);
		}
	}
	void TearDown() override { panic_on_oops = 0; }
	/* one write(2) of len bytes at addr; true when it panicked */
	bool crash_write(uint32_t addr, size_t len)
	{
		/* the file's write operation itself: the panic leaves no
		 * reference of the system call's behind */
		struct file *f = filp_open("/proc/sysrq-crash", O_WRONLY, 0);
		EXPECT_FALSE(IS_ERR(f));
		if (IS_ERR(f))
			return false;
		panic_on_oops = 0;
		memset(sysrq_crash_buf, 'x', sizeof(sysrq_crash_buf));
		loff_t pos = 0;
		bool panicked = sim::catch_panic(
			[&] { f->f_op->write(f, (const char __user *)(uintptr_t)addr, len, &pos); });
		filp_close(f, nullptr);
		return panicked;
	}
};

TEST_F(SysrqCrash, FilesAndKeyHandler)
{
	sim::Stat st;
	ASSERT_EQ(sim::stat("/proc/sysrq-trigger", &st), 0);
	EXPECT_EQ(st.mode, 0200u);
	ASSERT_EQ(sim::stat("/proc/sysrq-crash", &st), 0);
	EXPECT_EQ(st.mode, 0200u);
	EXPECT_TRUE(sim::input_handler_registered("sysrq"));
}

TEST_F(SysrqCrash, LongReasonIsCutAndTheKernelPanics)
{
	std::string text(2000, 'r');
	for (size_t i = 0; i < text.size(); i++)
		text[i] = (char)('a' + i % 26);
	uint32_t at = sim::user_alloc(text.data(), text.size());
	ASSERT_TRUE(crash_write(at, text.size()));
	EXPECT_EQ(std::string(sysrq_crash_buf, 1023), text.substr(0, 1023));
	EXPECT_EQ(sysrq_crash_buf[1023], '\0');
	EXPECT_EQ(panic_on_oops, 1);
	EXPECT_TRUE(sim::log_contains("Oops: Kernel access of bad area"));
	EXPECT_TRUE(sim::log_contains("Kernel panic - not syncing: Fatal exception"));
}

TEST_F(SysrqCrash, EmptyAndFaultingWritesCrashWithAFixedReason)
{
	uint32_t at = sim::user_alloc("z", 1);
	ASSERT_TRUE(crash_write(at, 0));
	EXPECT_STREQ(sysrq_crash_buf, "Unknown Crash Request");
	/* a buffer that runs into a hole */
	uint32_t page = sim::user_map(PAGE_SIZE);
	ASSERT_TRUE(crash_write(page + PAGE_SIZE - 10, 100));
	EXPECT_STREQ(sysrq_crash_buf, "Unable to copy data from user");
	const char short_reason[] = "watchdog of pzrd";
	at = sim::user_alloc(short_reason, sizeof(short_reason));
	ASSERT_TRUE(crash_write(at, sizeof(short_reason)));
	EXPECT_STREQ(sysrq_crash_buf, short_reason);
}

} // namespace
