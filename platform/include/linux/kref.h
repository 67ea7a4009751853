#pragma once
/* Reference counts that call a release function when they drop to 0. */
#include <linux/types.h>
#include <linux/bug.h>
#include <asm/atomic.h>

struct kref {
	atomic_t refcount;
};

static inline void kref_init(struct kref *kref)
{
	atomic_set(&kref->refcount, 1);
}

static inline void kref_get(struct kref *kref)
{
	WARN_ON(atomic_inc_return(&kref->refcount) < 2);
}

/* 1 when this put released the object */
static inline int kref_sub(struct kref *kref, unsigned int count, void (*release)(struct kref *kref))
{
	WARN_ON(release == NULL);
	if (atomic_sub_and_test((int)count, &kref->refcount)) {
		release(kref);
		return 1;
	}
	return 0;
}

static inline int kref_put(struct kref *kref, void (*release)(struct kref *kref))
{
	return kref_sub(kref, 1, release);
}

static inline int kref_get_unless_zero(struct kref *kref)
{
	return atomic_add_unless(&kref->refcount, 1, 0);
}
