// Raw IPv6 sockets: the protocol-in-use check for outside modules.
#include <linux/kernel.h>
#include <linux/export.h>
#include <linux/module.h>
#include <net/sock.h>
#include <net/inet_hashtables.h>
#include <net/ipv6.h>

/*
 * Whether the most recently hashed IPv6 raw socket of the protocol (the
 * head of its chain) belongs to a VRF-16 namespace. The namespace argument
 * is not used.
 */
int raw6_check_lport_inuse(struct net *net, int protocol)
{
	struct hlist_head *head = &raw_v6_hashinfo.ht[protocol & (RAW_HTABLE_SIZE - 1)];
	int inuse = 0;

	(void)net;
	read_lock(&raw_v6_hashinfo.lock);
	if (!hlist_empty(head)) {
		struct sock *sk = hlist_entry(head->first, struct sock, sk_node);

		inuse = sock_net(sk)->vrfid == 16;
	}
	read_unlock(&raw_v6_hashinfo.lock);
	return inuse;
}
EXPORT_SYMBOL_GPL(raw6_check_lport_inuse);
