// Test main of the kernel-side suites: a test that leaves a fault of the
// simulated kernel behind (sleeping in atomic context, BUG, WARN) fails.
#include <gtest/gtest.h>
#include <sim/kernel.h>

#include <cstdio>

/* Per-test set-up and tear-down of the simulation (current process,
 * simulated CPU state, injected faults), defined by the platform. */
extern "C" void sim_test_begin(void);
extern "C" void sim_test_end(void);

namespace {
int faulty_tests;

class FaultListener : public testing::EmptyTestEventListener {
	void OnTestStart(const testing::TestInfo &) override
	{
		sim::faults_clear();
		sim_test_begin();
	}
	void OnTestEnd(const testing::TestInfo &info) override
	{
		sim_test_end();
		sim::Faults f = sim::faults();
		if (f.might_sleep || f.bugs || f.warns) {
			faulty_tests++;
			fprintf(stderr,
				"[  FAULT   ] %s.%s left simulated-kernel faults: might_sleep=%d bug=%d warn=%d\n%s",
				info.test_suite_name(), info.name(), f.might_sleep, f.bugs, f.warns,
				sim::dmesg().c_str());
		}
	}
};
} // namespace

int main(int argc, char **argv)
{
	testing::InitGoogleTest(&argc, argv);
	testing::UnitTest::GetInstance()->listeners().Append(new FaultListener);
	int ret = RUN_ALL_TESTS();
	if (faulty_tests) {
		fprintf(stderr, "%d test(s) left simulated-kernel faults\n", faulty_tests);
		return 1;
	}
	return ret;
}
