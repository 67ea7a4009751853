#pragma once
/* Socket diagnostics over netlink: the target's uapi records and the
 * reply path of the handlers. */
#include <linux/types.h>
#include_next <linux/sock_diag.h>
/* The request number of newer headers; here SOCK_DESTROY is a sock flag. */
#undef SOCK_DESTROY

struct sk_buff;
struct nlmsghdr;
struct inet_hashinfo;
struct inet_diag_req_v2;

#ifdef __cplusplus
extern "C" {
#endif
/* Sends rep to the socket that made the request in_skb; 0. */
int sock_diag_unicast(struct sk_buff *in_skb, struct sk_buff *rep);
/* The TCP handler of SOCK_DIAG_BY_FAMILY and its exact query. */
int inet_diag_handler_dump(struct sk_buff *skb, struct nlmsghdr *h);
int inet_diag_dump_one_icsk(struct inet_hashinfo *hashinfo, struct sk_buff *in_skb,
			    const struct nlmsghdr *nlh, struct inet_diag_req_v2 *req);
#ifdef __cplusplus
}
#endif
