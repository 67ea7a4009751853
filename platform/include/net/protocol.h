/*
 * Declares a shared table of const receive and error handler pairs, with calls to add or remove a
 * pair by number.
 */
#pragma once
/* Transport protocol handlers of IPv4, by protocol number. */
#include <linux/types.h>
#include <linux/skbuff.h>

/* One slot for each 8-bit protocol value, so an unsigned char index (0 to 255) stays in bounds. */
#define MAX_INET_PROTOS 256

struct net_protocol {
	int (*handler)(struct sk_buff *skb);
	void (*err_handler)(struct sk_buff *skb, u32 info);
};

#ifdef __cplusplus
extern "C" {
#endif
extern const struct net_protocol *inet_protos[MAX_INET_PROTOS];
int inet_add_protocol(const struct net_protocol *prot, unsigned char num);
int inet_del_protocol(const struct net_protocol *prot, unsigned char num);
#ifdef __cplusplus
}
#endif
