#pragma once
/* The RTNL lock that serialises network configuration. */
#include <linux/types.h>
#include <linux/kernel.h>

#ifdef __cplusplus
extern "C" {
#endif
void rtnl_lock(void);
void rtnl_unlock(void);
int rtnl_is_locked(void);
#ifdef __cplusplus
}
#endif

/* Complains (message and stack dump) when the RTNL lock is not held. */
#define ASSERT_RTNL() do { \
	if (unlikely(!rtnl_is_locked())) { \
		printk(KERN_ERR "RTNL: assertion failed at %s (%d)\n", __FILE__, __LINE__); \
		dump_stack(); \
	} \
} while (0)
