#pragma once
/* Memory technology devices: flash chips and their partitions as the MTD
 * layer lists them, found by name and held with a use count. A device's
 * operations are its driver's; the layer checks ranges and serialises
 * lock changes. */
#include <linux/types.h>

#define MTD_NORFLASH 3
#define MTD_WRITEABLE 0x400

struct module;

struct mtd_info {
	u_char type;
	u32 flags;
	uint64_t size;          /* bytes */
	u32 erasesize;
	u32 writesize;
	const char *name;
	int index;              /* mtdN, set when the device is added */
	/* driver operations; a missing one is not supported */
	int (*_lock)(struct mtd_info *mtd, loff_t ofs, uint64_t len);
	int (*_unlock)(struct mtd_info *mtd, loff_t ofs, uint64_t len);
	int (*_is_locked)(struct mtd_info *mtd, loff_t ofs, uint64_t len);
	struct module *owner;
	int usecount;           /* holders through get_mtd_device* */
	void *priv;
};

#ifdef __cplusplus
extern "C" {
#endif
/* Lists mtd (0, -EEXIST when listed already, -ENFILE when full). */
int add_mtd_device(struct mtd_info *mtd);
/* Takes mtd off the list: -EBUSY while held, -ENODEV when not listed. */
int del_mtd_device(struct mtd_info *mtd);
/* The listed device of that name, its use count raised, or
 * ERR_PTR(-ENODEV). */
struct mtd_info *get_mtd_device_nm(const char *name);
void put_mtd_device(struct mtd_info *mtd);
/* Lock changes over [ofs, ofs + len): -EINVAL outside the device,
 * -EOPNOTSUPP without the driver's operation, else the driver's result. */
int mtd_lock(struct mtd_info *mtd, loff_t ofs, uint64_t len);
int mtd_unlock(struct mtd_info *mtd, loff_t ofs, uint64_t len);
int mtd_is_locked(struct mtd_info *mtd, loff_t ofs, uint64_t len);
#ifdef __cplusplus
}
#endif
