// quibel_unlock: /proc/quibl_unlock lifts the write protection of the boot
// monitor's upgrade partition.
#include <gtest/gtest.h>

#include <sim/kernel.h>
#include <sim/mtd.h>
#include <sim/process.h>
#include <sim/user.h>
#include <sim/vfs.h>

#include <linux/errno.h>
#include <linux/fcntl.h>
#include <linux/mtd/mtd.h>

#include <string>

namespace {

// Drives the module through its proc file in a simulated kernel with two locked flash partitions,
// and judges writes by their return value, the recorded unlock calls and the lock state
// afterwards. The fixture only adds the partitions; the tests load the module themselves, since
// some must first take a partition away or arrange a failure. Teardown unloads before it removes
// the partitions, because the loaded module holds a reference on one of them.
constexpr const char *kPart = "Upgrade Boot Rom";
constexpr uint64_t kPartSize = 0x100000;

class QuibelUnlockTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		sim::log_clear();
		// The second, similarly named partition shows that the module picks its target by the
		// exact name.
		ASSERT_EQ(sim::mtd::add_partition("Boot Rom", kPartSize, 0x20000, true), 0);
		ASSERT_EQ(sim::mtd::add_partition(kPart, kPartSize, 0x20000, true), 0);
	}
	void TearDown() override
	{
		if (sim::module_loaded("quibel_unlock")) {
			EXPECT_EQ(sim::rmmod("quibel_unlock"), 0);
		}
		sim::vfs_fail_clear();
		sim::mtd::remove_partitions();
	}
	/* One write(2) of data to the file as the (privileged) test process. */
	long write_unlock(const std::string &data)
	{
		int fd = sim::sys_open("/proc/quibl_unlock", O_WRONLY);
		if (fd < 0)
			return fd;
		// Empty data still gets a one-byte buffer, filled from the string's terminator, so a
		// zero-length write passes a valid address. The length given to the write stays 0.
		uint32_t ubuf = sim::user_alloc(data.data(), data.size() ? data.size() : 1);
		long r = sim::sys_write(fd, ubuf, data.size());
		sim::sys_close(fd);
		return r;
	}
};

TEST_F(QuibelUnlockTest, WritesUnlockTheWholePartitionOnlyForOne)
{
	ASSERT_EQ(sim::insmod("quibel_unlock"), 0);
	struct Case {
		const char *data;
		long result;
		bool unlocks;
		const char *line;
	};
	// The number is parsed with base 0 and may end in one newline, so "0x1" and the octal "01"
	// both mean 1. "abcd" is refused for its length before parsing, while "ab" is short enough but
	// has no hex prefix. Accepted writes return their full length, even when they unlock nothing.
	const Case cases[] = {
		{"1\n", 2, true, nullptr},
		{"0", 1, false, nullptr},
		{"2", 1, false, nullptr},
		{"0x1", 3, true, nullptr},
		{"01", 2, true, nullptr},
		{"abcd", -EINVAL, false, "Input either 1 or 0"},
		{"ab", -EINVAL, false, "kstrtoul failed"},
		{"", -EINVAL, false, "kstrtoul failed"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string("write \"") + c.data + "\"");
		/* the partition locked again, as the boot monitor leaves it */
		ASSERT_EQ(mtd_lock(sim::mtd::partition(kPart), 0, kPartSize), 0);
		// The records are cleared for each case, so the count of one below covers this write
		// alone.
		sim::mtd::clear_unlock_calls();
		sim::log_clear();
		EXPECT_EQ(write_unlock(c.data), c.result);
		auto calls = sim::mtd::unlock_calls();
		if (c.unlocks) {
			ASSERT_EQ(calls.size(), 1u);
			EXPECT_EQ(calls[0].partition, kPart);
			EXPECT_EQ(calls[0].offset, 0u);
			EXPECT_EQ(calls[0].length, kPartSize);
			EXPECT_FALSE(sim::mtd::locked(kPart));
		} else {
			// Values such as 0 and 2 are accepted but change nothing; 0 does not lock the
			// partition either.
			EXPECT_TRUE(calls.empty());
			EXPECT_TRUE(sim::mtd::locked(kPart));
		}
		if (c.line) {
			EXPECT_TRUE(sim::log_contains(c.line)) << sim::dmesg();
		}
	}
}

TEST_F(QuibelUnlockTest, FaultingBufferIsRefused)
{
	ASSERT_EQ(sim::insmod("quibel_unlock"), 0);
	int fd = sim::sys_open("/proc/quibl_unlock", O_WRONLY);
	ASSERT_GE(fd, 0);
	uint32_t page = sim::user_map(4096);
	ASSERT_NE(page, 0u);
	// Unmapping a page just mapped yields an address known to fault. A length of 1 passes the
	// length check, so the error comes from the copy.
	ASSERT_EQ(sim::user_unmap(page, 4096), 0);
	EXPECT_EQ(sim::sys_write(fd, page, 1), -EINVAL);
	sim::sys_close(fd);
	EXPECT_TRUE(sim::log_contains("Copy from user failed"));
	EXPECT_TRUE(sim::mtd::unlock_calls().empty());
}

TEST_F(QuibelUnlockTest, FailedUnlockIsReported)
{
	ASSERT_EQ(sim::insmod("quibel_unlock"), 0);
	sim::mtd::fail_unlock(-EIO);
	// The driver answers -EFAULT whatever code the flash layer gave, here -EIO.
	EXPECT_EQ(write_unlock("1"), -EFAULT);
	EXPECT_TRUE(sim::log_contains("Upgrade Boot Rom: unlock failed, writes may not work"));
	EXPECT_TRUE(sim::mtd::locked(kPart));
}

TEST_F(QuibelUnlockTest, LoadHoldsThePartitionAndUnloadGivesItBack)
{
	ASSERT_EQ(sim::insmod("quibel_unlock"), 0);
	struct mtd_info *mtd = sim::mtd::partition(kPart);
	ASSERT_NE(mtd, nullptr);
	// The one reference is taken by the lookup in init and held until unload, not per write.
	EXPECT_EQ(mtd->usecount, 1);
	EXPECT_TRUE(sim::exists("/proc/quibl_unlock"));
	ASSERT_EQ(sim::rmmod("quibel_unlock"), 0);
	EXPECT_EQ(mtd->usecount, 0);
	EXPECT_FALSE(sim::exists("/proc/quibl_unlock"));
}

TEST_F(QuibelUnlockTest, LoadsWithoutThePartitionOrTheFile)
{
	// Only "Boot Rom" is left, so the lookup by name fails, and the module is still expected to
	// load.
	sim::mtd::remove_partitions();
	ASSERT_EQ(sim::mtd::add_partition("Boot Rom", kPartSize, 0x20000, true), 0);
	ASSERT_EQ(sim::insmod("quibel_unlock"), 0);
	EXPECT_TRUE(sim::log_contains("Fail to get info of upgrade quibel partition"));
	EXPECT_FALSE(sim::exists("/proc/quibl_unlock"));
	ASSERT_EQ(sim::rmmod("quibel_unlock"), 0);

	sim::mtd::remove_partitions();
	ASSERT_EQ(sim::mtd::add_partition(kPart, kPartSize, 0x20000, true), 0);
	// Now the lookup succeeds and the file fails. Unload must return the reference even though
	// there is no file to remove.
	sim::vfs_fail("proc_create", -ENOMEM);
	ASSERT_EQ(sim::insmod("quibel_unlock"), 0);
	EXPECT_TRUE(sim::log_contains("Fail to create proc entry for quibel unlock"));
	EXPECT_FALSE(sim::exists("/proc/quibl_unlock"));
	ASSERT_EQ(sim::rmmod("quibel_unlock"), 0);
	EXPECT_EQ(sim::mtd::partition(kPart)->usecount, 0);
}

/* The file keeps the platform's default mode 0444: only a caller that
 * overrides file permissions opens it for writing. */
TEST_F(QuibelUnlockTest, UnprivilegedWriterIsRefusedAtOpen)
{
	ASSERT_EQ(sim::insmod("quibel_unlock"), 0);
	sim::Stat st;
	ASSERT_EQ(sim::stat("/proc/quibl_unlock", &st), 0);
	EXPECT_EQ(st.mode & 0777, 0444u);
	struct task_struct *user = sim::process_create("upgrader", false);
	ASSERT_NE(user, nullptr);
	{
		sim::ActAs as(user);
		// The refusal comes from the permission check at open, so the module's write handler is
		// never reached.
		EXPECT_EQ(sim::sys_open("/proc/quibl_unlock", O_WRONLY), -EACCES);
	}
	EXPECT_TRUE(sim::mtd::locked(kPart));
}

} // namespace
