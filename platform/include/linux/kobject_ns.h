#pragma once
/* Namespace tags of kobjects: a kobject tagged with a network namespace
 * (a network device's) has its uevents filtered by the listener's
 * namespace. */
#include <linux/types.h>

struct kobject;
struct sock;

enum kobj_ns_type {
	KOBJ_NS_TYPE_NONE = 0,
	KOBJ_NS_TYPE_NET,
	KOBJ_NS_TYPES
};

struct kobj_ns_type_operations {
	enum kobj_ns_type type;
	/* The namespace of a netlink listener. */
	const void *(*netlink_ns)(struct sock *sk);
};

#ifdef __cplusplus
extern "C" {
#endif
/* The namespace type of kobj, NULL when it has none. */
const struct kobj_ns_type_operations *kobj_ns_ops(struct kobject *kobj);
/* The namespace kobj belongs to (for a namespace-typed kobject). */
const void *kobj_namespace(struct kobject *kobj);
/* The uevent broadcast's filter: non-zero skips the listener dsk. */
int kobj_bcast_filter(struct sock *dsk, struct sk_buff *skb, void *data);
#ifdef __cplusplus
}
#endif
