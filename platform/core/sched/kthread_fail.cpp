// Failure injection for kernel-thread creation: the next creations fail
// as an exhausted kernel would (kthread_create returns ERR_PTR(err)).
#include <mutex>

#include <sim/time.h>

namespace {
std::mutex fail_mu;
int fail_err;
int fail_skip;
int fail_times;
} // namespace

namespace simk {
/* 0, or the error the creation about to happen must fail with */
int kthread_create_fault()
{
	std::lock_guard<std::mutex> g(fail_mu);
	if (fail_times <= 0)
		return 0;
	if (fail_skip > 0) {
		fail_skip--;
		return 0;
	}
	fail_times--;
	return fail_err;
}
} // namespace simk

void sim::fail_kthread_create(int err, int skip, int times)
{
	std::lock_guard<std::mutex> g(fail_mu);
	fail_err = err;
	fail_skip = skip;
	fail_times = times;
}

void sim::fail_kthread_clear()
{
	std::lock_guard<std::mutex> g(fail_mu);
	fail_times = 0;
	fail_skip = 0;
}
