#pragma once
/* Network namespaces: each one has its own devices, sockets and per-namespace
 * sysctl tables. Namespaces sit on net_namespace_list in creation order
 * (the initial namespace first); readers walk it under RCU, writers hold
 * net_mutex. A namespace whose use count reached zero stays on the list
 * until its clean-up runs. */
#include <linux/types.h>
#include <linux/atomic.h>
#include <linux/list.h>
#include <linux/rculist.h>
#include <linux/rcupdate.h>
#include <net/snmp.h>

struct user_namespace;
struct ctl_table_header;
struct ctl_table;
struct sock;

struct netns_core {
	struct ctl_table_header *sysctl_hdr;
	int sysctl_somaxconn;
};

struct net {
	atomic_t count;                 /* users of the namespace */
	struct list_head list;          /* net_namespace_list, RCU */
	struct list_head cleanup_list;  /* dying namespaces waiting for clean-up */
	struct user_namespace *user_ns; /* owning user namespace */
	struct list_head dev_base_head; /* devices, in registration order */
	int ifindex;                    /* last interface index given out */
	struct netns_core core;
	struct sock *uevent_sock;       /* kernel side of the uevent netlink family */
	int vrfid;                      /* VRF this namespace stands for */
	void *sim;                      /* stand-in's own per-namespace state */
	struct {
		struct sock *tcp_sk;    /* control socket of TCP replies */
		struct sock *icmp_sk;   /* control socket of ICMP errors */
	} ipv4, ipv6;
	struct netns_mib mib;           /* protocol counters */
};

#ifdef __cplusplus
extern "C" {
#endif
extern struct net init_net;
extern struct list_head net_namespace_list;

/* A new namespace owned by user_ns (the creator's), with every registered
 * per-namespace init run; ERR_PTR on failure. */
struct net *copy_net_ns(unsigned long flags, struct user_namespace *user_ns, struct net *old_net);
void __put_net(struct net *net);
/* Namespace look-up by VRF id: the first match in creation order, with a
 * use reference taken; NULL when none. */
struct net *get_net_ns_by_vrfid(int vrfid);

struct pernet_operations {
	struct list_head list;
	int (*init)(struct net *net);
	void (*exit)(struct net *net);
};
int register_pernet_subsys(struct pernet_operations *ops);
void unregister_pernet_subsys(struct pernet_operations *ops);

/* Per-namespace sysctl tables, registered under a path such as "net/core". */
struct ctl_table_header *register_net_sysctl(struct net *net, const char *path, struct ctl_table *table);
void unregister_net_sysctl_table(struct ctl_table_header *header);
/* The table a header was registered with. */
struct ctl_table *net_sysctl_table_of(struct ctl_table_header *header);
#ifdef __cplusplus
}
#endif

static inline struct net *get_net(struct net *net)
{
	atomic_inc(&net->count);
	return net;
}

static inline struct net *maybe_get_net(struct net *net)
{
	/* Only a namespace still in use can be taken. */
	if (!atomic_inc_not_zero(&net->count))
		net = NULL;
	return net;
}

static inline void put_net(struct net *net)
{
	if (atomic_dec_and_test(&net->count))
		__put_net(net);
}

static inline int net_eq(const struct net *a, const struct net *b)
{
	return a == b;
}

#define for_each_net(VAR) list_for_each_entry(VAR, &net_namespace_list, list)
#define for_each_net_rcu(VAR) list_for_each_entry_rcu(VAR, &net_namespace_list, list)
