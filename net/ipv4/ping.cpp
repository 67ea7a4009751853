// ICMP echo datagram sockets: the group check at creation, identifiers,
// the send (the whole cookie zeroed first, so a send without a block
// builds unmarked packets; a send block marks them through the append
// routine) and the receive of echo replies.
#include <linux/kernel.h>
#include <linux/export.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/err.h>
#include <linux/cred.h>
#include <linux/skbuff.h>
#include <linux/netdevice.h>
#include <linux/ip.h>
#include <linux/icmp.h>
#include <linux/in.h>
#include <linux/socket.h>
#include <linux/spinlock.h>
#include <net/ip.h>
#include <net/icmp.h>
#include <net/route.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/checksum.h>
#include <net/ping.h>

// Lets a process send ICMP echo requests and read the replies through a socket, with the echo
// identifier serving as its port. ping_get_port enters a socket in ping_table, ping_sendmsg writes
// its identifier into the outgoing header, and ping_rcv uses the identifier of a reply to find the
// socket and queue a clone, which ping_recvmsg dequeues. ping_table_lock guards the table, the
// identifier counter and changes of inet_num. ping_sendmsg takes inet_sport as it finds it, so
// ping_get_port has to come first.
gid_t sysctl_ping_group_range[2] = {1, 0};
EXPORT_SYMBOL(sysctl_ping_group_range);

static DEFINE_SPINLOCK(ping_table_lock);
static HLIST_HEAD(ping_table);
static unsigned short ping_next_ident = 1;

int ping_init_sock(struct sock *sk)
{
	kgid_t group = current_egid();

	(void)sk;
	// Both ends are inclusive and only the effective group counts. The initial {1, 0} is an empty
	// range: no group is at least 1 and at most 0, so creation is refused until the range changes.
	if (sysctl_ping_group_range[0] <= group && group <= sysctl_ping_group_range[1])
		return 0;
	return -EACCES;
}

// The caller holds ping_table_lock. No reference is taken on the result, so it may be used only
// while the lock is held. Two namespaces can use the same identifier.
static struct sock *ping_lookup_ident(struct net *net, unsigned short ident)
{
	struct sock *sk;

	hlist_for_each_entry(sk, &ping_table, sk_node)
		if (net_eq(sock_net(sk), net) && inet_sk(sk)->inet_num == ident)
			return sk;
	return NULL;
}

/* Takes ident, or a free one when 0. */
int ping_get_port(struct sock *sk, unsigned short ident)
{
	struct net *net = sock_net(sk);
	int err = 0;

	spin_lock_bh(&ping_table_lock);
	if (ident == 0) {
		unsigned int tries;

		for (tries = 0; tries < 0xffff; tries++) {
			// The search resumes where the last one stopped. The 16-bit counter wraps from 65535
			// to 0, and 0 is passed over because it means "pick one".
			ident = ping_next_ident++;
			if (ident && !ping_lookup_ident(net, ident))
				break;
			// Clears the rejected candidate, so ident is nonzero after the loop only if a free one
			// was found.
			ident = 0;
		}
		if (!ident)
			err = -EADDRINUSE;
	} else if (ping_lookup_ident(net, ident)) {
		err = -EADDRINUSE;
	}
	if (!err) {
		inet_sk(sk)->inet_num = ident;
		inet_sk(sk)->inet_sport = htons(ident);
		hlist_add_head(&sk->sk_node, &ping_table);
	}
	spin_unlock_bh(&ping_table_lock);
	return err;
}

void ping_unhash(struct sock *sk)
{
	spin_lock_bh(&ping_table_lock);
	// A socket that never got an identifier is not in the table, and hlist_del_init leaves the
	// node unhashed, so a repeated call is harmless.
	if (!hlist_unhashed(&sk->sk_node))
		hlist_del_init(&sk->sk_node);
	inet_sk(sk)->inet_num = 0;
	inet_sk(sk)->inet_sport = 0;
	spin_unlock_bh(&ping_table_lock);
}

void ping_close(struct sock *sk)
{
	ping_unhash(sk);
}

struct pingfakehdr {
	struct icmphdr icmph;
	struct iovec *iov;
};

/* The send's bytes count the process's echo header, which ours replaces:
 * the first buffer gets the data after it, behind room for our header. */
static int ping_getfrag(void *from, char *to, int offset, int fraglen, int odd, struct sk_buff *skb)
{
	struct pingfakehdr *pfh = (struct pingfakehdr *)from;
	int hlen = sizeof(struct icmphdr);

	(void)odd;
	(void)skb;
	if (offset == 0) {
		if (fraglen < hlen)
			return -EINVAL;
		// For a first piece of 108 bytes, the 100 bytes from offset 8 of the process's buffers go
		// to offset 8 of the packet.
		return memcpy_fromiovecend((unsigned char *)to + hlen, pfh->iov, hlen, fraglen - hlen) < 0 ? -EFAULT
													      : 0;
	}
	// offset already counts the 8 header bytes on both sides, so later pieces need no shift.
	return memcpy_fromiovecend((unsigned char *)to, pfh->iov, offset, fraglen) < 0 ? -EFAULT : 0;
}

int ping_sendmsg(struct sock *sk, struct kmsghdr *msg, size_t len)
{
	struct inet_sock *inet = inet_sk(sk);
	struct ipcm_cookie ipc;
	struct pingfakehdr pfh;
	struct icmphdr user_icmph;
	struct dst_entry *rt = NULL;
	struct sk_buff *skb;
	struct flowi4 fl4;
	__be32 daddr, saddr;
	int err;

	if (len > 0xFFFF)
		return -EMSGSIZE;
	if (msg->msg_flags & MSG_OOB)
		return -EOPNOTSUPP;
	if (len < sizeof(struct icmphdr))
		return -EINVAL;
	if (memcpy_fromiovecend((unsigned char *)&user_icmph, msg->msg_iov, 0, sizeof(user_icmph)) < 0)
		return -EFAULT;
	if (user_icmph.type != ICMP_ECHO || user_icmph.code != 0)
		return -EINVAL;

	if (msg->msg_name) {
		struct sockaddr_in *usin = (struct sockaddr_in *)msg->msg_name;

		if (msg->msg_namelen < (int)sizeof(*usin))
			return -EINVAL;
		if (usin->sin_family != AF_INET)
			return -EINVAL;
		daddr = usin->sin_addr.s_addr;
	} else {
		if (sk->sk_state != TCP_ESTABLISHED)
			return -EDESTADDRREQ;
		daddr = inet->inet_daddr;
	}

	/* The whole cookie, the send's layer-3 record included, starts zeroed. */
	memset(&ipc, 0, sizeof(ipc));
	ipc.addr = inet->inet_saddr;
	ipc.oif = sk->sk_bound_dev_if;
	if (msg->msg_controllen) {
		err = ip_cmsg_send(sock_net(sk), msg, &ipc);
		if (err)
			return err;
	}
	// Up to here ipc.addr is the source, possibly replaced by an IP_PKTINFO message; from the next
	// line on it is the destination. The source must be saved first.
	saddr = ipc.addr;
	ipc.addr = daddr;

	memset(&fl4, 0, sizeof(fl4));
	fl4.flowi4_oif = ipc.oif;
	fl4.flowi4_mark = sk->sk_mark;
	fl4.flowi4_tos = inet->tos;
	fl4.flowi4_proto = IPPROTO_ICMP;
	fl4.flowi4_flags = inet_sk_flowi_flags(sk);
	fl4.daddr = daddr;
	fl4.saddr = saddr;
	rt = ip_route_output_flow(sock_net(sk), &fl4, sk);
	if (IS_ERR(rt)) {
		err = PTR_ERR(rt);
		// An error pointer must not reach ip_rt_put at out.
		rt = NULL;
		goto out;
	}
	err = -EACCES;
	if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST))
		goto out;

	pfh.icmph.type = ICMP_ECHO;
	pfh.icmph.code = 0;
	pfh.icmph.checksum = 0;
	pfh.icmph.un.echo.id = inet->inet_sport;
	pfh.icmph.un.echo.sequence = user_icmph.un.echo.sequence;
	pfh.iov = msg->msg_iov;

	lock_sock(sk);
	skb = ip_make_skb(sk, &fl4, ping_getfrag, &pfh, len, 0, &ipc, &rt, msg->msg_flags);
	// This value stands only if skb is an error pointer; the branches below overwrite it, and a
	// NULL skb counts as success.
	err = PTR_ERR(skb);
	if (!IS_ERR_OR_NULL(skb)) {
		struct icmphdr *icmph = (struct icmphdr *)skb_transport_header(skb);
		struct sk_buff *frag;
		__wsum csum = 0;

		*icmph = pfh.icmph;
		csum = csum_partial(skb_transport_header(skb), skb->tail - skb_transport_header(skb), 0);
		// The checksum covers the whole ICMP message, so the IP header at the front of each
		// further fragment is skipped.
		for (frag = skb_shinfo(skb)->frag_list; frag; frag = frag->next)
			csum = csum_partial(frag->data + sizeof(struct iphdr), frag->len - sizeof(struct iphdr), csum);
		icmph->checksum = csum_fold(csum);
		err = ip_send_skb(sock_net(sk), skb);
	} else if (skb == NULL) {
		err = 0;
	}
	release_sock(sk);
out:
	ip_rt_put(rt);
	if (err)
		return err;
	return len;
}
EXPORT_SYMBOL(ping_sendmsg);

/* Takes the next echo reply, from its echo header (no waiting: -EAGAIN). */
int ping_recvmsg(struct sock *sk, struct kmsghdr *msg, size_t len, int noblock, int flags, int *addr_len)
{
	struct inet_sock *inet = inet_sk(sk);
	struct sockaddr_in *sin = (struct sockaddr_in *)msg->msg_name;
	struct sk_buff *skb;
	size_t copied;
	int err;

	(void)noblock;
	if (flags & MSG_OOB)
		return -EOPNOTSUPP;
	if (addr_len)
		*addr_len = sizeof(*sin);
	// From here the packet is off the queue and is freed at done, so a failed copy loses it and a
	// short buffer loses its tail.
	skb = skb_dequeue(&sk->sk_receive_queue);
	if (!skb)
		return -EAGAIN;
	copied = skb->len;
	if (copied > len) {
		msg->msg_flags |= MSG_TRUNC;
		copied = len;
	}
	err = memcpy_toiovec(msg->msg_iov, skb->data, copied);
	if (err)
		goto done;
	if (sin) {
		sin->sin_family = AF_INET;
		sin->sin_port = 0;
		sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
		memset(sin->sin_zero, 0, sizeof(sin->sin_zero));
		msg->msg_namelen = sizeof(*sin);
	}
	// ip_cmsg_recv finds the socket's flags through skb->sk; the pointer is set for that call
	// alone and cleared before the packet is freed.
	skb->sk = sk;
	if (inet->cmsg_flags)
		ip_cmsg_recv(msg, skb);
	skb->sk = NULL;
	err = copied;
done:
	kfree_skb(skb);
	return err;
}
EXPORT_SYMBOL(ping_recvmsg);

/* icmp_rcv has pulled the echo header: the reply goes to the socket of
 * its identifier, from that header. */
bool ping_rcv(struct sk_buff *skb)
{
	struct icmphdr *icmph = icmp_hdr(skb);
	struct sock *sk;
	struct sk_buff *clone = NULL;

	spin_lock_bh(&ping_table_lock);
	sk = ping_lookup_ident(dev_net(skb->dev), ntohs(icmph->un.echo.id));
	if (sk) {
		// The allocation must not sleep under the spinlock, which is held until the clone is
		// queued so that ping_unhash cannot remove the socket in between.
		clone = skb_clone(skb, GFP_ATOMIC);
		if (clone) {
			skb_push(clone, clone->data - skb_transport_header(clone));
			sock_queue_rcv_skb(sk, clone);
		}
	}
	spin_unlock_bh(&ping_table_lock);
	// True means a socket matched, even if the clone failed and nothing was queued.
	return sk != NULL;
}
