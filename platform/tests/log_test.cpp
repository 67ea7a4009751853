// Kernel log levels, panic with its notifier chain, BUG, ioctl encoding.
#include <gtest/gtest.h>
#include <linux/kernel.h>
#include <linux/notifier.h>
#include <linux/ioctl.h>
#include <sim/kernel.h>

// Gives the log, panic, BUG_ON, ioctl and number parsing calls fixed input and compares exact
// results. Code meant to panic runs inside sim::catch_panic, which reports whether it did and lets
// the test go on. The notifier reports back through the global notified, zeroed before the panic.
TEST(Log, LevelsAndLines)
{
	sim::log_clear();
	// An octal escape ends after three digits, so this is byte 1 followed by the level digit '1'.
	printk("\0011alert %d\n", 1);
	printk(KERN_INFO "two ");
	printk(KERN_CONT "parts\n");
	printk("no level\n");
	auto r = sim::log_records();
	// Four calls make three records, as KERN_CONT extends the line before it.
	ASSERT_EQ(r.size(), 3u);
	EXPECT_EQ(r[0].level, 1);
	EXPECT_EQ(r[0].text, "alert 1");
	EXPECT_EQ(r[1].level, 6);
	EXPECT_EQ(r[1].text, "two parts");
	EXPECT_EQ(r[2].level, LOGLEVEL_DEFAULT);
}

static int notified;
static int on_panic(struct notifier_block *, unsigned long, void *data)
{
	notified++;
	EXPECT_STREQ(static_cast<const char *>(data), "board on fire 7");
	return NOTIFY_DONE;
}

TEST(Panic, RunsNotifiersAndEndsTheKernel)
{
	struct notifier_block nb = {on_panic, nullptr, 0};
	atomic_notifier_chain_register(&panic_notifier_list, &nb);
	notified = 0;
	bool reached_after = false;
	EXPECT_TRUE(sim::catch_panic([&] {
		panic("board on fire %d", 7);
		reached_after = true;
	}));
	EXPECT_FALSE(reached_after);
	EXPECT_EQ(notified, 1);
	EXPECT_EQ(sim::last_panic(), "panic: board on fire 7");
	EXPECT_TRUE(sim::log_contains("Kernel panic - not syncing: board on fire 7"));
	// nb is on this stack frame, so it must leave the global chain before the test returns.
	atomic_notifier_chain_unregister(&panic_notifier_list, &nb);
	EXPECT_FALSE(sim::catch_panic([] {}));
}

TEST(Panic, BugIsCountedAndCaught)
{
	EXPECT_TRUE(sim::catch_panic([] { BUG_ON(1 + 1 == 2); }));
	EXPECT_EQ(sim::faults().bugs, 1);
	sim::faults_clear();
}

TEST(Ioctl, BoardEncoding)
{
	// Direction 2 << 29, size 4 << 16, 'z' is 0x7A and 216 is 0xD8; a write has direction 4, none
	// has 1.
	EXPECT_EQ(_IOR('z', 216, u32), 0x40047AD8u);
	EXPECT_EQ(_IOW('z', 216, u32), 0x80047AD8u);
	EXPECT_EQ(_IO('L', 0x20), 0x20004C20u);
	EXPECT_EQ(_IOC_NR(0x40047AD8u), 216u);
	EXPECT_EQ(_IOC_SIZE(0x40044C22u), 4u);
}

TEST(Lib, Kstrto)
{
	int v;
	// Base 0 takes hex from the 0x prefix, and one trailing newline is accepted.
	EXPECT_EQ(kstrtoint("0x1f\n", 0, &v), 0);
	EXPECT_EQ(v, 31);
	EXPECT_EQ(kstrtoint("-12", 10, &v), 0);
	EXPECT_EQ(v, -12);
	EXPECT_EQ(kstrtoint("12x", 10, &v), -EINVAL);
	EXPECT_EQ(kstrtoint("", 10, &v), -EINVAL);
	EXPECT_EQ(kstrtoint("99999999999", 10, &v), -ERANGE);
	u8 b;
	EXPECT_EQ(kstrtou8("256", 10, &b), -ERANGE);
	EXPECT_EQ(kstrtou8("ff", 16, &b), 0);
	EXPECT_EQ(b, 0xff);
}
