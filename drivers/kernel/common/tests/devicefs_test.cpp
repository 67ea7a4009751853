// The device-file helper, through a module configured like the
// board-controller driver (fpga_create_devicefs / fpga_destroy_devicefs,
// log header "FPGA_CDEV").
#include <gtest/gtest.h>

#include <linux/kernel.h>
#include <linux/kdev_t.h>
#include <sim/kernel.h>
#include <sim/vfs.h>

#include <string>

#include "testmod.h"

namespace {

struct Mod {
	int (*create)(int, const char *);
	void (*destroy)(int);
	struct devicefs_entry *(*entry)(int);
	unsigned int (*major)(void);
};

class DeviceFs : public ::testing::Test {
protected:
	void SetUp() override
	{
		sim::log_clear();
		ASSERT_EQ(sim::insmod("devicefs_testmod"), 0);
		m.create = sim::module_fn<int (*)(int, const char *)>("devicefs_testmod", "testmod_create");
		m.destroy = sim::module_fn<void (*)(int)>("devicefs_testmod", "testmod_destroy");
		m.entry = sim::module_fn<struct devicefs_entry *(*)(int)>("devicefs_testmod", "testmod_entry");
		m.major = sim::module_fn<unsigned int (*)(void)>("devicefs_testmod", "testmod_major");
		ASSERT_TRUE(m.create && m.destroy && m.entry && m.major);
	}
	void TearDown() override
	{
		sim::vfs_fail_clear();
		sim::rmmod("devicefs_testmod");
	}

	/* Nothing of the device is left: no node, no class, its number free. */
	void expect_released(const std::string &name, int slot)
	{
		EXPECT_FALSE(sim::exists("/dev/" + name));
		EXPECT_FALSE(sim::exists("/sys/class/" + name));
		/* the same entry can be created again: the number and the name are free */
		EXPECT_EQ(m.create(slot, name.c_str()), 0);
		EXPECT_TRUE(sim::exists("/dev/" + name));
		m.destroy(slot);
		EXPECT_FALSE(sim::exists("/dev/" + name));
	}

	int alerts_with(const std::string &text)
	{
		int n = 0;
		for (auto &r : sim::log_records())
			if (r.level == 1 && r.text == text)
				n++;
		return n;
	}

	Mod m{};
};

TEST_F(DeviceFs, CreateMakesNodeAndClassOfTheNameAndDestroyRemovesThem)
{
	const std::string name = "abcdefghi"; /* 9 characters, the most an owner writes */
	ASSERT_EQ(m.create(1, name.c_str()), 0);

	struct devicefs_entry *e = m.entry(1);
	EXPECT_STREQ(e->name, "abcdefghi");
	EXPECT_NE(e->devclass, nullptr);
	EXPECT_NE(e->devnode, nullptr);

	sim::Stat st;
	ASSERT_EQ(sim::stat("/dev/" + name, &st), 0);
	EXPECT_EQ(st.type, 'c');
	EXPECT_EQ(st.major, m.major());
	EXPECT_EQ(st.minor, 1u);
	EXPECT_TRUE(sim::exists("/sys/class/" + name));
	/* the node reaches the entry's file operations */
	EXPECT_EQ(sim::cat("/dev/" + name), "testmod\n");

	m.destroy(1);
	EXPECT_EQ(e->devclass, nullptr);
	EXPECT_EQ(e->devnode, nullptr);
	EXPECT_FALSE(sim::exists("/dev/" + name));
	EXPECT_FALSE(sim::exists("/sys/class/" + name));
}

/* Each failure point: the result, the alert line, and what destroy then
 * releases (exactly what create left held). */
TEST_F(DeviceFs, FailurePointsReturnTheirErrorAndDestroyReleasesWhatIsHeld)
{
	struct Case {
		const char *fn;       /* the failing platform call */
		int err;              /* what it fails with */
		int expect;           /* create's result */
		const char *line;     /* the alert line */
		bool class_held;      /* after the failure */
	};
	const Case cases[] = {
		{"cdev_add", -EBUSY, -EBUSY, "FPGA_CDEV(tdev): cdev_add error -16 (fpga_create_devicefs)", false},
		{"class_create", -ENOMEM, -EFAULT, "FPGA_CDEV(tdev): class_create error -12 (fpga_create_devicefs)",
		 false},
		{"device_create", -ENOMEM, -EFAULT,
		 "FPGA_CDEV(tdev): create_drvdata error -12 (fpga_create_devicefs)", true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.fn);
		sim::log_clear();
		sim::vfs_fail(c.fn, c.err);
		EXPECT_EQ(m.create(2, "tdev"), c.expect);
		EXPECT_EQ(alerts_with(c.line), 1) << sim::dmesg();
		struct devicefs_entry *e = m.entry(2);
		EXPECT_EQ(e->devclass != nullptr, c.class_held);
		EXPECT_EQ(sim::exists("/sys/class/tdev"), c.class_held);
		EXPECT_FALSE(sim::exists("/dev/tdev"));

		m.destroy(2);
		EXPECT_EQ(e->devclass, nullptr);
		expect_released("tdev", 2);
		EXPECT_EQ(sim::vfs_fail_pending(), 0);
	}
}

TEST_F(DeviceFs, SecondDestroyReleasesNothingTwice)
{
	ASSERT_EQ(m.create(0, "twice"), 0);
	m.destroy(0);
	m.destroy(0);
	EXPECT_FALSE(sim::exists("/sys/class/twice"));
	expect_released("twice", 0);
}

TEST_F(DeviceFs, FailedRecreateAfterDestroyTouchesNoStaleClass)
{
	ASSERT_EQ(m.create(3, "again"), 0);
	m.destroy(3);
	/* the same entry again, failing at its class: the class released by
	 * the first destroy must not be released a second time */
	sim::vfs_fail("class_create", -ENOMEM);
	EXPECT_EQ(m.create(3, "again"), -EFAULT);
	EXPECT_EQ(m.entry(3)->devclass, nullptr);
	m.destroy(3);
	expect_released("again", 3);
}

TEST_F(DeviceFs, AlertLinesAreNotGatedByTheLogLevel)
{
	ASSERT_EQ(sim::write_file("/proc/sys/cpld/debug", "-1\n"), 3);
	sim::vfs_fail("class_create", -ENOMEM);
	EXPECT_EQ(m.create(1, "quiet"), -EFAULT);
	EXPECT_EQ(alerts_with("FPGA_CDEV(quiet): class_create error -12 (fpga_create_devicefs)"), 1);
	m.destroy(1);
}

} // namespace
