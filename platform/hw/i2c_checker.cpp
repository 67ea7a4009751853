// The adapter-tree checker: at most one operation in flight per tree.
#include <sim/i2c.h>
#include <sim/kernel.h>

#include <linux/bug.h>

namespace sim {
namespace i2c_checker {
namespace {

struct Owner {
	const void *op = nullptr;
	// Counts nested begin() calls by the same operation; each needs its own end().
	int depth = 0;
};

std::mutex mu;
// Keyed by root adapter. An entry exists only while its depth is above 0.
std::map<struct i2c_adapter *, Owner> trees;
int faults;

struct i2c_adapter *root_of(struct i2c_adapter *adap)
{
	struct i2c_adapter *up;

	// Climbs from a mux channel to the top adapter, so that all channels below one root share one
	// owner.
	while (adap && (up = i2c_parent_is_i2c_adapter(adap)))
		adap = up;
	return adap;
}

} // namespace

void begin(struct i2c_adapter *adap, const void *op)
{
	struct i2c_adapter *root = root_of(adap);
	bool bad = false;
	const void *holder = nullptr;
	{
		std::lock_guard<std::mutex> g(mu);
		Owner &o = trees[root];
		// A different operation is counted as a fault but not recorded. The first holder keeps the
		// tree, and the intruder's end() is ignored because its op does not match.
		if (o.depth > 0 && o.op != op) {
			faults++;
			bad = true;
			holder = o.op;
		} else {
			o.op = op;
			o.depth++;
		}
	}
	// Reported after mu has been released.
	if (bad) {
		printk(KERN_ERR "i2c checker: operation %p started on bus %s while %p is in flight\n",
		       op, root ? root->name : "?", holder);
		__sim_warn(__FILE__, __LINE__, "two I2C operations in flight on one adapter tree");
	}
}

void end(struct i2c_adapter *adap, const void *op)
{
	struct i2c_adapter *root = root_of(adap);
	std::lock_guard<std::mutex> g(mu);
	auto it = trees.find(root);
	if (it == trees.end() || it->second.op != op || it->second.depth == 0)
		return;
	if (--it->second.depth == 0) {
		it->second.op = nullptr;
		trees.erase(it);
	}
}

int violations()
{
	std::lock_guard<std::mutex> g(mu);
	return faults;
}

void reset()
{
	std::lock_guard<std::mutex> g(mu);
	trees.clear();
	faults = 0;
}

} // namespace i2c_checker
} // namespace sim
