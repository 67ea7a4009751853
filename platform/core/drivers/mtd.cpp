// The MTD layer: the table of flash devices and partitions (mtd0, mtd1,
// ...), look-up by name with a use count, and the lock operations with the
// layer's range checks. Lock changes of all devices are serialised.
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/err.h>
#include <linux/string.h>
#include <linux/mtd/mtd.h>

#include <mutex>

namespace {
constexpr int kMaxMtd = 32;
std::mutex table_lock;
struct mtd_info *table[kMaxMtd];
/* one lock change at a time, as the chips' drivers serialise them */
std::mutex lock_change;

bool range_ok(const struct mtd_info *mtd, loff_t ofs, uint64_t len)
{
	return ofs >= 0 && (uint64_t)ofs <= mtd->size && len <= mtd->size - (uint64_t)ofs;
}

int lock_op(struct mtd_info *mtd, loff_t ofs, uint64_t len,
	    int (*op)(struct mtd_info *, loff_t, uint64_t))
{
	if (!op)
		return -EOPNOTSUPP;
	if (!range_ok(mtd, ofs, len))
		return -EINVAL;
	if (!len)
		return 0;
	std::lock_guard<std::mutex> g(lock_change);
	return op(mtd, ofs, len);
}
} // namespace

int add_mtd_device(struct mtd_info *mtd)
{
	std::lock_guard<std::mutex> g(table_lock);
	int free_slot = -1;
	for (int i = 0; i < kMaxMtd; i++) {
		if (table[i] == mtd)
			return -EEXIST;
		if (!table[i] && free_slot < 0)
			free_slot = i;
	}
	if (free_slot < 0)
		return -ENFILE;
	mtd->index = free_slot;
	mtd->usecount = 0;
	table[free_slot] = mtd;
	return 0;
}

int del_mtd_device(struct mtd_info *mtd)
{
	std::lock_guard<std::mutex> g(table_lock);
	if (mtd->index < 0 || mtd->index >= kMaxMtd || table[mtd->index] != mtd)
		return -ENODEV;
	if (mtd->usecount)
		return -EBUSY;
	table[mtd->index] = nullptr;
	return 0;
}

struct mtd_info *get_mtd_device_nm(const char *name)
{
	std::lock_guard<std::mutex> g(table_lock);
	for (struct mtd_info *mtd : table)
		if (mtd && mtd->name && !strcmp(mtd->name, name)) {
			mtd->usecount++;
			return mtd;
		}
	return (struct mtd_info *)ERR_PTR(-ENODEV);
}

void put_mtd_device(struct mtd_info *mtd)
{
	std::lock_guard<std::mutex> g(table_lock);
	WARN_ON(mtd->usecount <= 0);
	if (mtd->usecount > 0)
		mtd->usecount--;
}

int mtd_lock(struct mtd_info *mtd, loff_t ofs, uint64_t len)
{
	return lock_op(mtd, ofs, len, mtd->_lock);
}

int mtd_unlock(struct mtd_info *mtd, loff_t ofs, uint64_t len)
{
	return lock_op(mtd, ofs, len, mtd->_unlock);
}

int mtd_is_locked(struct mtd_info *mtd, loff_t ofs, uint64_t len)
{
	if (!mtd->_is_locked)
		return -EOPNOTSUPP;
	if (!range_ok(mtd, ofs, len))
		return -EINVAL;
	std::lock_guard<std::mutex> g(lock_change);
	return mtd->_is_locked(mtd, ofs, len);
}
