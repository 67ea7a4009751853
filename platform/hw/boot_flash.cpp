// Model of the board's boot flash: NOR partitions with a write-protect
// state per erase block, listed with the MTD layer.
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/mtd/mtd.h>
#include <sim/mtd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Keeps a lock flag for each erase block of simulated NOR partitions and registers them as MTD
// devices. The MTD layer reaches the model through the chip_* callbacks, which find the partition
// through mtd->priv and work on its flags under model_lock. The sim::mtd functions set up and
// remove partitions, read back the lock state and the recorded unlock calls, and make coming calls
// fail. Partitions are held by pointer because the registered mtd_info, its name and its priv all
// point into the object, which therefore must not move.
struct Partition {
	struct mtd_info mtd {};
	std::string name;
	std::vector<bool> block_locked;
};

std::mutex model_lock;
std::vector<std::unique_ptr<Partition>> parts;
std::vector<sim::mtd::UnlockCall> calls;
// The next fail_times calls to set_locked() return fail_err; lock and unlock calls both use them
// up.
int fail_err, fail_times;

Partition *part_of(struct mtd_info *mtd)
{
	return (Partition *)mtd->priv;
}

int set_locked(struct mtd_info *mtd, loff_t ofs, uint64_t len, bool lock)
{
	Partition *p = part_of(mtd);
	std::lock_guard<std::mutex> g(model_lock);
	// Recorded before the failure check, so failed unlock attempts are listed too.
	if (!lock)
		calls.push_back({p->name, (uint64_t)ofs, len});
	if (fail_times > 0) {
		fail_times--;
		return fail_err;
	}
	uint64_t first = (uint64_t)ofs / mtd->erasesize;
	// The -1 makes the end inclusive. With 0x20000 blocks, offset 0x20000 and length 0x40000 give
	// 0x5ffff / 0x20000 = 2, so blocks 1 and 2 change. The loop ignores blocks past the
	// partition's end.
	uint64_t last = ((uint64_t)ofs + len - 1) / mtd->erasesize;
	for (uint64_t b = first; b <= last && b < p->block_locked.size(); b++)
		p->block_locked[b] = lock;
	return 0;
}

int chip_lock(struct mtd_info *mtd, loff_t ofs, uint64_t len)
{
	return set_locked(mtd, ofs, len, true);
}

int chip_unlock(struct mtd_info *mtd, loff_t ofs, uint64_t len)
{
	return set_locked(mtd, ofs, len, false);
}

int chip_is_locked(struct mtd_info *mtd, loff_t ofs, uint64_t len)
{
	Partition *p = part_of(mtd);
	std::lock_guard<std::mutex> g(model_lock);
	uint64_t first = (uint64_t)ofs / mtd->erasesize;
	uint64_t last = ((uint64_t)ofs + len - 1) / mtd->erasesize;
	// One locked block is enough to report the whole range as locked.
	for (uint64_t b = first; b <= last && b < p->block_locked.size(); b++)
		if (p->block_locked[b])
			return 1;
	return 0;
}

// Caller holds model_lock, and with duplicate names the first one added is found.
Partition *find(const std::string &name)
{
	for (auto &p : parts)
		if (p->name == name)
			return p.get();
	return nullptr;
}

} // namespace

namespace sim::mtd {

int add_partition(const std::string &name, uint64_t size, uint32_t erasesize, bool locked)
{
	// The size must be a whole number of erase blocks, as each block has exactly one flag.
	if (!erasesize || !size || size % erasesize)
		return -EINVAL;
	auto p = std::make_unique<Partition>();
	p->name = name;
	p->block_locked.assign(size / erasesize, locked);
	p->mtd.type = MTD_NORFLASH;
	p->mtd.flags = MTD_WRITEABLE;
	p->mtd.size = size;
	p->mtd.erasesize = erasesize;
	p->mtd.writesize = 1;
	p->mtd.name = p->name.c_str();
	p->mtd._lock = chip_lock;
	p->mtd._unlock = chip_unlock;
	p->mtd._is_locked = chip_is_locked;
	p->mtd.priv = p.get();
	int err = add_mtd_device(&p->mtd);
	// On failure p is freed here and never enters parts.
	if (err)
		return err;
	std::lock_guard<std::mutex> g(model_lock);
	parts.push_back(std::move(p));
	return 0;
}

void remove_partitions()
{
	std::lock_guard<std::mutex> g(model_lock);
	for (auto it = parts.begin(); it != parts.end();) {
		// A device still in use is kept, since freeing it would leave its user with a dangling
		// mtd_info.
		if (WARN_ON(del_mtd_device(&(*it)->mtd) == -EBUSY)) {
			++it;
			continue;
		}
		it = parts.erase(it);
	}
	calls.clear();
	fail_times = 0;
}

int add_boot_flash()
{
	static const struct {
		const char *name;
		uint64_t size;
	} layout[] = {
		{"Boot Rom", 0x100000},
		{"Upgrade Boot Rom", 0x100000},
		{"Boot Env", 0x20000},
	};
	for (const auto &l : layout) {
		// The two larger partitions get 0x100000 / 0x20000 = 8 blocks, the last gets one, and all
		// start locked. A failure leaves those already added in place.
		int err = add_partition(l.name, l.size, 0x20000, true);
		if (err)
			return err;
	}
	return 0;
}

struct ::mtd_info *partition(const std::string &name)
{
	std::lock_guard<std::mutex> g(model_lock);
	Partition *p = find(name);
	// The pointer is valid until remove_partitions() drops the partition.
	return p ? &p->mtd : nullptr;
}

// True if any block is locked, so a partly unlocked partition still counts; an unknown name gives
// false.
bool locked(const std::string &name)
{
	std::lock_guard<std::mutex> g(model_lock);
	Partition *p = find(name);
	if (!p)
		return false;
	for (bool b : p->block_locked)
		if (b)
			return true;
	return false;
}

std::vector<UnlockCall> unlock_calls()
{
	std::lock_guard<std::mutex> g(model_lock);
	return calls;
}

void clear_unlock_calls()
{
	std::lock_guard<std::mutex> g(model_lock);
	calls.clear();
}

void fail_unlock(int err, int times)
{
	std::lock_guard<std::mutex> g(model_lock);
	fail_err = err;
	fail_times = times;
}

} // namespace sim::mtd
