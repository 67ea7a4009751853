// Netlink of the stand-in's network core: the uevent family, with kernel
// sockets per namespace and listener sockets that join its group.
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <sim/net.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "net_internal.h"

namespace {

// Keeps one process-wide list of netlink sockets and delivers broadcasts to the listeners on it.
// Sockets enter through the socket family or through netlink_kernel_create, and binding sets the
// group mask by which broadcasts pick them. A broadcast gathers matching sockets of the sender's
// protocol and namespace under nl_lock, then queues a clone on each with the lock dropped.
// Diagnostic requests bypass the list: netlink_send calls the dump handler directly, and answers
// land on the requesting socket's own receive queue.
struct netlink_sock {
	// Has to stay the first member, because nlk_sk casts a struct sock pointer straight to the
	// enclosing type.
	struct sock sk;
	u32 portid;
	// Bit mask of joined groups: group n is bit n - 1, so group 1 is mask 1 and group 3 is mask 4.
	u32 groups;
	int kernel;
};

std::mutex nl_lock;
// The function-local static is built on first use, so static initialisation order across files
// does not matter. Callers hold nl_lock while they use the list.
std::vector<netlink_sock *> &nl_socks()
{
	static std::vector<netlink_sock *> v;
	return v;
}

netlink_sock *nlk_sk(struct sock *sk)
{
	return (netlink_sock *)sk;
}

struct proto netlink_proto = {
	.name = "NETLINK", .obj_size = sizeof(netlink_sock),
};

void nl_insert(netlink_sock *nlk)
{
	std::lock_guard<std::mutex> g(nl_lock);
	nl_socks().push_back(nlk);
}

void nl_remove(netlink_sock *nlk)
{
	std::lock_guard<std::mutex> g(nl_lock);
	auto &v = nl_socks();
	v.erase(std::remove(v.begin(), v.end(), nlk), v.end());
}

int netlink_release(struct socket *sock)
{
	struct sock *sk = sock->sk;
	if (!sk)
		return 0;
	// Leaves the list first, so no later broadcast can find the socket. One that already found it
	// holds its own reference past the put below.
	nl_remove(nlk_sk(sk));
	sock_set_flag(sk, SOCK_DEAD);
	sock->sk = NULL;
	sk->sk_socket = NULL;
	sock_put(sk);
	return 0;
}

int netlink_bind(struct socket *sock, struct sockaddr *addr, int addr_len)
{
	struct sockaddr_nl *nladdr = (struct sockaddr_nl *)addr;
	// The length is tested first, so the family is not read from an address that is too short.
	if (addr_len < (int)sizeof(struct sockaddr_nl) || nladdr->nl_family != AF_NETLINK)
		return -EINVAL;
	/* Anyone may listen to uevents. */
	lock_sock(sock->sk);
	nlk_sk(sock->sk)->portid = nladdr->nl_pid;
	// Replaces the whole mask; binding again with nl_groups 0 leaves every group.
	nlk_sk(sock->sk)->groups = nladdr->nl_groups;
	release_sock(sock->sk);
	return 0;
}

const struct proto_ops netlink_ops = {
	.family = AF_NETLINK,
	.release = netlink_release,
	.bind = netlink_bind,
};

int netlink_create(struct net *net, struct socket *sock, int protocol, int kern)
{
	(void)kern;
	if (sock->type != SOCK_RAW && sock->type != SOCK_DGRAM)
		return -ESOCKTNOSUPPORT;
	if (protocol != NETLINK_KOBJECT_UEVENT && protocol != NETLINK_SOCK_DIAG)
		return -EPROTONOSUPPORT;
	struct sock *sk = sk_alloc(net, AF_NETLINK, GFP_KERNEL, &netlink_proto);
	if (!sk)
		return -ENOMEM;
	sock->ops = &netlink_ops;
	sock_init_data(sock, sk);
	// Set before the insert, since broadcasts match on the protocol as soon as the socket is
	// listed.
	sk->sk_protocol = protocol;
	nl_insert(nlk_sk(sk));
	return 0;
}

const struct net_proto_family netlink_family_ops = {
	.family = AF_NETLINK,
	.create = netlink_create,
};

void __attribute__((constructor)) netlink_family_init(void)
{
	sock_register(&netlink_family_ops);
}

} // namespace

struct sock *netlink_kernel_create(struct net *net, int unit, struct netlink_kernel_cfg *cfg)
{
	(void)cfg;
	struct sock *sk = sk_alloc(net, AF_NETLINK, GFP_KERNEL, &netlink_proto);
	if (!sk)
		return NULL;
	/* A kernel socket does not keep its namespace alive. */
	put_net(net);
	sock_init_data(NULL, sk);
	sk->sk_protocol = unit;
	// Marked before it is listed, so a broadcast never takes a kernel socket for a listener.
	nlk_sk(sk)->kernel = 1;
	nl_insert(nlk_sk(sk));
	return sk;
}

void netlink_kernel_release(struct sock *sk)
{
	if (!sk)
		return;
	nl_remove(nlk_sk(sk));
	// Creation gave back the reference on the original namespace. Moving to init_net with a newly
	// taken one lets the socket own a reference again before its put.
	sock_net_set(sk, get_net(&init_net));
	sock_put(sk);
}

// Takes over skb whatever the outcome. Returns 0 if at least one listener got a clone, else
// -ESRCH.
int netlink_broadcast_filtered(struct sock *ssk, struct sk_buff *skb, u32 portid, u32 group,
			       gfp_t allocation,
			       int (*filter)(struct sock *dsk, struct sk_buff *skb, void *data),
			       void *filter_data)
{
	std::vector<netlink_sock *> to;
	{
		std::lock_guard<std::mutex> g(nl_lock);
		for (netlink_sock *nlk : nl_socks()) {
			struct sock *sk = &nlk->sk;
			if (nlk->kernel || sk == ssk || sk->sk_protocol != ssk->sk_protocol)
				continue;
			if (!net_eq(sock_net(sk), sock_net(ssk)))
				continue;
			// A nonzero portid leaves out the socket bound to it; zero leaves out nobody.
			if (nlk->portid == portid && portid)
				continue;
			// The range test comes before the shift, which is defined only for 0 to 31.
			if (!group || group > 32 || !(nlk->groups & (1U << (group - 1))))
				continue;
			// Keeps the socket alive once nl_lock is dropped; the delivery loop puts it.
			sock_hold(sk);
			to.push_back(nlk);
		}
	}
	int delivered = 0;
	for (netlink_sock *nlk : to) {
		struct sock *sk = &nlk->sk;
		// A nonzero filter result means skip this listener.
		if (!(filter && filter(sk, skb, filter_data))) {
			struct sk_buff *c = skb_clone(skb, allocation);
			if (c) {
				if (sock_queue_rcv_skb(sk, c))
					kfree_skb(c);
				else
					delivered++;
			}
		}
		sock_put(sk);
	}
	consume_skb(skb);
	return delivered ? 0 : -ESRCH;
}

int netlink_broadcast(struct sock *ssk, struct sk_buff *skb, u32 portid, u32 group, gfp_t allocation)
{
	return netlink_broadcast_filtered(ssk, skb, portid, group, allocation, NULL, NULL);
}

int netlink_has_listeners(struct sock *sk, unsigned int group)
{
	std::lock_guard<std::mutex> g(nl_lock);
	for (netlink_sock *nlk : nl_socks())
		if (!nlk->kernel && nlk->sk.sk_protocol == sk->sk_protocol &&
		    net_eq(sock_net(&nlk->sk), sock_net(sk)) && group && group <= 32 &&
		    (nlk->groups & (1U << (group - 1))))
			return 1;
	return 0;
}

/* ---- socket diagnostics ---- */

int sock_diag_unicast(struct sk_buff *in_skb, struct sk_buff *rep)
{
	// Relies on in_skb->sk, which netlink_send points at the requesting socket.
	skb_queue_tail(&in_skb->sk->sk_receive_queue, rep);
	return 0;
}

namespace sim::net {

int netlink_send(struct socket *sock, const std::vector<uint8_t> &msg, const void *l3)
{
	struct sock *sk = sock->sk;
	if (msg.size() < sizeof(struct nlmsghdr))
		return -EINVAL;
	struct sk_buff *skb = alloc_skb(msg.size(), GFP_KERNEL);
	if (!skb)
		return -ENOBUFS;
	memcpy(skb_put(skb, msg.size()), msg.data(), msg.size());
	skb->sk = sk;
	if (l3)
		skb->l3 = *(const struct l3_pkt_ctx *)l3;
	struct nlmsghdr *nlh = (struct nlmsghdr *)skb->data;
	int err = -EOPNOTSUPP;
	// The claimed length must fit the buffer and cover the 16-byte header plus two payload bytes,
	// 18 in all, before the family byte is read.
	if (sk->sk_protocol == NETLINK_SOCK_DIAG && nlh->nlmsg_len <= msg.size() &&
	    nlh->nlmsg_type == SOCK_DIAG_BY_FAMILY && nlh->nlmsg_len >= NLMSG_LENGTH(2)) {
		const uint8_t *req = (const uint8_t *)NLMSG_DATA(nlh);
		err = (req[0] == AF_INET || req[0] == AF_INET6) ? inet_diag_handler_dump(skb, nlh) : -ENOENT;
	}
	// The pointer was set without taking a reference, so it is cleared before the buffer is freed.
	skb->sk = NULL;
	kfree_skb(skb);
	return err;
}

} // namespace sim::net
