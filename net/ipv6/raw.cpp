// Raw IPv6 sockets: bind, send and the protocol-in-use check for outside
// modules.
#include <linux/kernel.h>
#include <linux/export.h>
#include <linux/module.h>
#include <linux/ipv6.h>
#include <linux/in.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/inet_hashtables.h>
#include <net/ipv6.h>
#include <net/ip.h>
#include <net/vrf_transport.h>

#define LOOPBACK4_IPV6 htonl(0x7f000006)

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

/*
 * Binds a raw socket to an IPv6 address. An IPv4-mapped address is taken
 * only where binding to addresses that are not local is allowed. In the
 * platform's VRF every address is taken as it is: no state, scope or
 * locality test.
 */
int rawv6_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct sockaddr_in6 *addr = (struct sockaddr_in6 *)uaddr;
	__be32 v4addr = 0;
	unsigned int addr_type;
	int err;

	if (addr_len < (int)sizeof(struct sockaddr_in6))
		return -EINVAL;
	addr_type = ipv6_addr_type(&addr->sin6_addr);
	/* raw sockets are IPv6 only, unless non-local binds are allowed */
	if (addr_type == IPV6_ADDR_MAPPED && !sysctl_ip_nonlocal_bind && !(inet->freebind || inet->transparent))
		return -EADDRNOTAVAIL;

	if (vrf_transport_id(sock_net(sk)) == VRF_TRANSPORT_VRFID) {
		lock_sock(sk);
		inet->inet_rcv_saddr = inet->inet_saddr = 0;
		np->rcv_saddr = addr->sin6_addr;
		if (!(addr_type & IPV6_ADDR_MULTICAST))
			np->saddr = addr->sin6_addr;
		release_sock(sk);
		return 0;
	}

	lock_sock(sk);
	err = -EINVAL;
	if (sk->sk_state != TCP_CLOSE)
		goto out;
	rcu_read_lock();
	if (addr_type != IPV6_ADDR_ANY) {
		struct net_device *dev = NULL;

		if (__ipv6_addr_needs_scope_id(addr_type)) {
			if (addr->sin6_scope_id)
				sk->sk_bound_dev_if = addr->sin6_scope_id;
			/* a link-local address needs its link */
			if (!sk->sk_bound_dev_if)
				goto out_unlock;
			err = -ENODEV;
			dev = __dev_get_by_index(sock_net(sk), sk->sk_bound_dev_if);
			if (!dev)
				goto out_unlock;
		}
		/* no IPv4 equivalent for a raw socket; a mapped address got
		 * here because non-local binds are allowed, so it is not
		 * looked for among the interfaces' addresses */
		v4addr = LOOPBACK4_IPV6;
		if (!(addr_type & (IPV6_ADDR_MULTICAST | IPV6_ADDR_MAPPED))) {
			err = -EADDRNOTAVAIL;
			if (!ipv6_chk_addr(sock_net(sk), &addr->sin6_addr, dev, 0))
				goto out_unlock;
		}
	}
	inet->inet_rcv_saddr = inet->inet_saddr = v4addr;
	np->rcv_saddr = addr->sin6_addr;
	if (!(addr_type & IPV6_ADDR_MULTICAST))
		np->saddr = addr->sin6_addr;
	err = 0;
out_unlock:
	rcu_read_unlock();
out:
	release_sock(sk);
	return err;
}
EXPORT_SYMBOL(rawv6_bind);
