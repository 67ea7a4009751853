#pragma once
/* Netfilter hooks. The stand-in has one verdict per family and hook,
 * which tests set (accept unless told otherwise). */
#include <linux/types.h>
#include <linux/skbuff.h>

struct net_device;

enum { NFPROTO_UNSPEC = 0, NFPROTO_IPV4 = 2, NFPROTO_ARP = 3, NFPROTO_IPV6 = 10, NFPROTO_NUMPROTO = 13 };
enum nf_inet_hooks {
	NF_INET_PRE_ROUTING,
	NF_INET_LOCAL_IN,
	NF_INET_FORWARD,
	NF_INET_LOCAL_OUT,
	NF_INET_POST_ROUTING,
	NF_INET_NUMHOOKS
};
#define NF_DROP 0
#define NF_ACCEPT 1

#ifdef __cplusplus
extern "C" {
#endif
/* The hooks' verdict on skb at (pf, hook): NF_ACCEPT or NF_DROP. */
int nf_hook_verdict(u8 pf, unsigned int hook, struct sk_buff *skb,
		    struct net_device *in, struct net_device *out);
#ifdef __cplusplus
}
#endif

/* Runs the hooks: okfn(skb) on acceptance; a dropped packet is freed and
 * -EPERM returned. */
static inline int NF_HOOK(u8 pf, unsigned int hook, struct sk_buff *skb,
			  struct net_device *in, struct net_device *out,
			  int (*okfn)(struct sk_buff *))
{
	if (nf_hook_verdict(pf, hook, skb, in, out) == NF_ACCEPT)
		return okfn(skb);
	kfree_skb(skb);
	return -EPERM;
}
