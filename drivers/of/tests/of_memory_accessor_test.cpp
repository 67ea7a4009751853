// The memory-accessor registry: a provider module bound to a platform
// device with a device-tree node, holders played by the test.
#include <gtest/gtest.h>

#include <sim/kernel.h>
#include <sim/mem.h>

#include <linux/module.h>
#include <linux/device.h>
#include <linux/of.h>
#include <linux/platform_device.h>
#include <linux/spinlock.h>
#include <linux/of_memory_accessor.h>

#include <cerrno>
#include <string>

namespace {

const char *const kProvider = "macc_provider_testmod";

// Shared with get_while_going(), which takes no arguments and can reach the node and hand back its
// result only through globals.
struct device_node g_node;
struct memory_accessor *g_got_at_exit;
bool g_hook_ran;

// Runs as the provider's exit hook, before the driver is unregistered: the record is still listed,
// but a reference on the departing module can no longer be taken.
void get_while_going()
{
	g_hook_ran = true;
	g_got_at_exit = of_memory_accessor_get(&g_node);
}

// Loads the provider and binds it to a device that carries g_node, so that probe has registered an
// accessor before a test body starts. TearDown undoes this in reverse and compares memory with the
// snapshot, so a test must return the references it takes.
class MaccTest : public ::testing::Test {
protected:
	struct platform_device *pdev = nullptr;
	sim::MemSnapshot snap;
	bool loaded = false;

	// Loads and unloads the provider once per process before the first snapshot, so one-time
	// allocations are not counted as leaks.
	static void warm_up()
	{
		static bool done;
		if (done)
			return;
		done = true;
		if (sim::insmod(kProvider) == 0)
			sim::rmmod(kProvider);
		sim::log_clear();
	}

	void SetUp() override
	{
		g_node = {};
		g_node.name = "eeprom";
		g_node.full_name = "/soc/i2c@3000/eeprom@50";
		g_got_at_exit = nullptr;
		g_hook_ran = false;
		warm_up();
		snap = sim::mem_snapshot();
		ASSERT_EQ(sim::insmod(kProvider), 0);
		loaded = true;
		pdev = platform_device_alloc("macc_prov", 0);
		ASSERT_NE(pdev, nullptr);
		pdev->dev.of_node = &g_node;
		ASSERT_EQ(platform_device_add(pdev), 0);
		// A bound driver means probe succeeded; the registry also finds the module to pin through
		// this pointer.
		ASSERT_NE(pdev->dev.driver, nullptr);
	}

	void TearDown() override
	{
		// A test that has unregistered the device or unloaded the module itself resets pdev or
		// loaded, so neither is done twice.
		if (pdev)
			platform_device_unregister(pdev);
		if (loaded) {
			EXPECT_EQ(sim::rmmod(kProvider), 0);
		}
		sim::fail_alloc_clear();
		auto leaks = sim::mem_leaks_since(snap);
		EXPECT_TRUE(leaks.empty()) << sim::mem_describe(leaks);
	}

	struct module *provider() { return (struct module *)sim::module_symbol(kProvider, "__this_module"); }
	int refs() { return __atomic_load_n(&provider()->refcnt, __ATOMIC_SEQ_CST); }
};

struct Step {
	char op; /* g get, p put, r remove */
	int result; /* r and p: the result; g: 1 the accessor, 0 null */
	int refs;   /* the provider module's reference count after it */
};

// The registry counts holders, but the module is pinned once: two gets leave its count at 1, the
// first put keeps it at 1 and the second drops it to 0.
TEST_F(MaccTest, GetPutAndRemoveKeepTheProviderHeld)
{
	const Step steps[] = {
		{ 'g', 1, 1 }, { 'g', 1, 1 }, { 'r', -EBUSY, 1 }, { 'p', 0, 1 },
		{ 'p', 0, 0 }, { 'p', 0, 0 }, /* a put at 0 changes nothing */
		{ 'g', 1, 1 }, { 'p', 0, 0 }, { 'r', 0, 0 },
		{ 'g', 0, 0 }, { 'p', -ENODEV, 0 }, { 'r', -ENODEV, 0 },
	};
	struct memory_accessor *first = nullptr;
	int n = 0;
	for (const Step &s : steps) {
		SCOPED_TRACE(n++);
		if (s.op == 'g') {
			struct memory_accessor *m = of_memory_accessor_get(&g_node);
			EXPECT_EQ(m != nullptr, s.result == 1);
			if (m && !first)
				first = m;
			if (m) {
				EXPECT_EQ(m, first);
			}
		} else if (s.op == 'p') {
			EXPECT_EQ(of_memory_accessor_put(&g_node), s.result);
		} else {
			EXPECT_EQ(of_memory_accessor_remove(&pdev->dev), s.result);
		}
		EXPECT_EQ(refs(), s.refs);
	}
	ASSERT_NE(first, nullptr);
	char buf[8] = {};
	// Offset 9 skips "provider-", leaving "bytes". The accessor is static in the module, so it
	// stays readable after its record is removed, as long as the module is loaded.
	EXPECT_EQ(first->read(first, buf, 9, 5), 5);
	EXPECT_EQ(std::string(buf), "bytes");
}

TEST_F(MaccTest, AHeldProviderCannotUnload)
{
	ASSERT_NE(of_memory_accessor_get(&g_node), nullptr);
	EXPECT_EQ(sim::rmmod(kProvider), -EBUSY);
	// Without this put the rmmod in TearDown would fail with -EBUSY too.
	EXPECT_EQ(of_memory_accessor_put(&g_node), 0);
	EXPECT_EQ(refs(), 0);
}

TEST_F(MaccTest, AGetWhileTheProviderUnloadsFindsNoModule)
{
	*(void (**)(void))sim::module_symbol(kProvider, "macc_provider_exit_hook") = get_while_going;
	sim::log_clear();
	/* the device leaves with its driver: remove first, as the module goes */
	EXPECT_EQ(sim::rmmod(kProvider), 0);
	loaded = false;
	EXPECT_TRUE(g_hook_ran);
	EXPECT_EQ(g_got_at_exit, nullptr);
	bool warned = false;
	// The text must start the record, and level 6 is KERN_INFO.
	for (const auto &r : sim::log_records())
		warned |= r.text.rfind("Warning: module for /soc/i2c@3000/eeprom@50 not found!", 0) == 0 && r.level == 6;
	EXPECT_TRUE(warned) << sim::dmesg();
	/* count stayed 0, so the driver's remove could take the record away */
	EXPECT_EQ(of_memory_accessor_get(&g_node), nullptr);
	platform_device_unregister(pdev);
	pdev = nullptr;
}

TEST_F(MaccTest, UnknownAndMissingNodesMatchNothing)
{
	struct device_node other = {};
	other.full_name = "/soc/other";
	EXPECT_EQ(of_memory_accessor_get(&other), nullptr);
	EXPECT_EQ(of_memory_accessor_put(&other), -ENODEV);

	/* a provider whose device has no node is not what a failed node
	 * look-up (NULL) finds */
	struct device bare = {};
	struct memory_accessor m = {};
	ASSERT_EQ(of_memory_accessor_register(&bare, &m), 0);
	EXPECT_EQ(of_memory_accessor_get(nullptr), nullptr);
	EXPECT_EQ(of_memory_accessor_put(nullptr), -ENODEV);
	EXPECT_EQ(of_memory_accessor_remove(&bare), 0);
	EXPECT_EQ(of_memory_accessor_remove(&bare), -ENODEV);
}

// The allocation fails before anything is linked into the list, so the later remove finds no
// record.
TEST_F(MaccTest, ARegistrationThatCannotBeAllocatedIsRefused)
{
	struct device bare = {};
	struct memory_accessor m = {};
	sim::fail_alloc_nth(1, sim::ALLOC_KMALLOC);
	EXPECT_EQ(of_memory_accessor_register(&bare, &m), -ENOMEM);
	sim::fail_alloc_clear();
	EXPECT_EQ(of_memory_accessor_remove(&bare), -ENODEV);
}

// New records go to the head of the list and look-ups stop at the first match, so the second
// registration hides the probe's. Removing it brings the older one back.
TEST_F(MaccTest, ADeviceRegisteredTwiceIsFoundNewestFirst)
{
	struct memory_accessor second = {};
	ASSERT_EQ(of_memory_accessor_register(&pdev->dev, &second), 0);
	EXPECT_EQ(of_memory_accessor_get(&g_node), &second);
	EXPECT_EQ(of_memory_accessor_remove(&pdev->dev), -EBUSY) << "the newest is held";
	EXPECT_EQ(of_memory_accessor_put(&g_node), 0);
	EXPECT_EQ(of_memory_accessor_remove(&pdev->dev), 0);
	struct memory_accessor *m = of_memory_accessor_get(&g_node);
	ASSERT_NE(m, nullptr);
	EXPECT_NE(m, &second);
	EXPECT_EQ(of_memory_accessor_put(&g_node), 0);
}

// The registry takes a mutex, which may sleep, and that is forbidden under a spinlock. The get can
// still succeed, so its reference is given back after the lock is released.
TEST_F(MaccTest, ACallInAtomicContextIsReported)
{
	DEFINE_SPINLOCK(l);
	spin_lock(&l);
	struct memory_accessor *m = of_memory_accessor_get(&g_node);
	spin_unlock(&l);
	EXPECT_GE(sim::faults().might_sleep, 1);
	// The fault was provoked on purpose and is cleared so that it does not linger.
	sim::faults_clear();
	if (m)
		of_memory_accessor_put(&g_node);
}

} // namespace
