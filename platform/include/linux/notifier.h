/*
 * Declares callback chains: a notifier_block holds a function and is linked into a chain head
 * through its own next pointer, and a call_chain function passes an action and a data pointer
 * along the chain. Since the link lives inside the block, the block must stay allocated while
 * registered and can sit on only one chain at a time.
 */
#pragma once
#include <linux/types.h>

#define NOTIFY_DONE 0x0000
#define NOTIFY_OK 0x0001
#define NOTIFY_STOP_MASK 0x8000
/* Both this value (0x8002) and NOTIFY_STOP (0x8001) carry the mask bit, which ends the walk before
   later blocks are called. */
#define NOTIFY_BAD (NOTIFY_STOP_MASK | 0x0002)
#define NOTIFY_STOP (NOTIFY_OK | NOTIFY_STOP_MASK)

#define SYS_DOWN 0x0001
#define SYS_RESTART SYS_DOWN
#define SYS_HALT 0x0002
#define SYS_POWER_OFF 0x0003

struct notifier_block;
typedef int (*notifier_fn_t)(struct notifier_block *nb, unsigned long action, void *data);

struct notifier_block {
	notifier_fn_t notifier_call;
	struct notifier_block *next;
	int priority;
};

/* One chain type serves the atomic, blocking and raw flavours here: the
 * simulation serialises registration itself. */
struct atomic_notifier_head {
	struct notifier_block *head;
};
/* These macros rewrite the struct tag itself, so struct blocking_notifier_head is the same type as
   the atomic one and the compiler accepts a head passed to another flavour's functions. */
#define blocking_notifier_head atomic_notifier_head
#define raw_notifier_head atomic_notifier_head
#define ATOMIC_NOTIFIER_HEAD(name) struct atomic_notifier_head name = { 0 }
#define BLOCKING_NOTIFIER_HEAD(name) struct blocking_notifier_head name = { 0 }
#define RAW_NOTIFIER_HEAD(name) struct raw_notifier_head name = { 0 }

#ifdef __cplusplus
extern "C" {
#endif
int atomic_notifier_chain_register(struct atomic_notifier_head *nh, struct notifier_block *nb);
int atomic_notifier_chain_unregister(struct atomic_notifier_head *nh, struct notifier_block *nb);
int atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v);
int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *nb);
int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh, struct notifier_block *nb);
int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v);
int raw_notifier_chain_register(struct raw_notifier_head *nh, struct notifier_block *nb);
int raw_notifier_chain_unregister(struct raw_notifier_head *nh, struct notifier_block *nb);
int raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v);
extern struct atomic_notifier_head panic_notifier_list;
int register_reboot_notifier(struct notifier_block *nb);
int unregister_reboot_notifier(struct notifier_block *nb);
extern struct blocking_notifier_head reboot_notifier_list;
#ifdef __cplusplus
}
#endif
