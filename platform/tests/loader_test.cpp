// The module loader: binding by exported name, load order, parameters,
// failed init, unload refusal.
#include <gtest/gtest.h>
#include <linux/module.h>
#include <sim/kernel.h>

// Loads small test modules by name and checks the results by return codes, log lines and values
// read from the modules' own variables. TearDown unloads all modules after each test, so a test
// may leave some loaded. test_consumer uses provider_value of test_provider, so the provider must
// be loaded first and unloaded last.
class Loader : public ::testing::Test {
protected:
	void TearDown() override { sim::rmmod_all(); }
};

TEST_F(Loader, MissingExportFailsAndNamesTheSymbol)
{
	sim::log_clear();
	EXPECT_EQ(sim::insmod("test_consumer"), -ENOENT);
	EXPECT_TRUE(sim::log_contains("test_consumer: Unknown symbol provider_value"));
	EXPECT_FALSE(sim::module_loaded("test_consumer"));

	ASSERT_EQ(sim::insmod("test_provider"), 0);
	ASSERT_EQ(sim::insmod("test_consumer"), 0);
	// The result is the provider's level plus 10: the default level 3 gives 13, and level 7 below
	// gives 17.
	EXPECT_EQ(*static_cast<int *>(sim::module_symbol("test_consumer", "consumer_result")), 13);
}

TEST_F(Loader, OnlyExportedSymbolsAreReachable)
{
	ASSERT_EQ(sim::insmod("test_provider"), 0);
	sim::log_clear();
	// provider_hidden exists in the loaded provider but is not exported, so binding fails as if it
	// were absent.
	EXPECT_EQ(sim::insmod("test_sneaky"), -ENOENT);
	EXPECT_TRUE(sim::log_contains("test_sneaky: Unknown symbol provider_hidden"));
}

TEST_F(Loader, ParametersAreSetBeforeInit)
{
	sim::log_clear();
	ASSERT_EQ(sim::insmod("test_provider", "provider_level=7"), 0);
	EXPECT_TRUE(sim::log_contains("provider: loaded level 7"));
	ASSERT_EQ(sim::insmod("test_consumer"), 0);
	EXPECT_EQ(*static_cast<int *>(sim::module_symbol("test_consumer", "consumer_result")), 17);
}

TEST_F(Loader, BadParameters)
{
	// An unknown name gives ENOENT, a known name with an unusable value EINVAL.
	EXPECT_EQ(sim::insmod("test_provider", "no_such=1"), -ENOENT);
	EXPECT_EQ(sim::insmod("test_provider", "provider_level=abc"), -EINVAL);
	EXPECT_FALSE(sim::module_loaded("test_provider"));
}

TEST_F(Loader, FailedInitFailsTheLoadAndWithdrawsExports)
{
	EXPECT_EQ(sim::insmod("test_failinit"), -ENODEV);
	// The load returns what init returned; 12 is ENOMEM. The later load with 0 shows that the
	// failures left nothing in the way.
	EXPECT_EQ(sim::insmod("test_failinit", "fail_with=-12"), -ENOMEM);
	EXPECT_FALSE(sim::module_loaded("test_failinit"));
	ASSERT_EQ(sim::insmod("test_failinit", "fail_with=0"), 0);
	EXPECT_TRUE(sim::module_loaded("test_failinit"));
}

TEST_F(Loader, UnloadRefusedWhileUsedAndReloadIsFresh)
{
	ASSERT_EQ(sim::insmod("test_provider", "provider_level=5"), 0);
	ASSERT_EQ(sim::insmod("test_consumer"), 0);
	EXPECT_EQ(sim::insmod("test_provider"), -EEXIST);
	// The consumer's binding keeps the provider in use until the consumer itself is unloaded.
	EXPECT_EQ(sim::rmmod("test_provider"), -EBUSY);
	EXPECT_EQ(sim::rmmod("test_consumer"), 0);
	sim::log_clear();
	EXPECT_EQ(sim::rmmod("test_provider"), 0);
	EXPECT_TRUE(sim::log_contains("provider: unloaded"));
	EXPECT_EQ(sim::rmmod("test_provider"), -ENOENT);

	/* a reloaded module starts from its defaults again */
	sim::log_clear();
	ASSERT_EQ(sim::insmod("test_provider"), 0);
	// Level 3, not the 5 of the first load: the parameter does not outlive the module.
	EXPECT_TRUE(sim::log_contains("provider: loaded level 3"));
}

TEST_F(Loader, ModuleReferenceBlocksUnload)
{
	ASSERT_EQ(sim::insmod("test_provider"), 0);
	struct module *m = sim::find_module("test_provider");
	ASSERT_NE(m, nullptr);
	EXPECT_STREQ(module_name(m), "test_provider");
	// A reference taken by hand blocks unloading just as a dependent module does, and must be
	// paired with module_put.
	ASSERT_TRUE(try_module_get(m));
	EXPECT_EQ(sim::rmmod("test_provider"), -EBUSY);
	module_put(m);
	EXPECT_EQ(sim::rmmod("test_provider"), 0);
}
