// IPv4 socket options (level SOL_IP), with the layer-3 block options of
// the platform OS: the instance mask, the pushed MTU, the L3 tag and the
// socket's layer-3 packet-information block.
#include <linux/kernel.h>
#include <linux/export.h>
#include <linux/module.h>
#include <linux/capability.h>
#include <linux/uaccess.h>
#include <linux/in.h>
#include <linux/tcp.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/inet_connection_sock.h>
#include <net/l3_pkt_info.h>

#include <linux/socket.h>
#include <net/ip.h>

/*
 * The control messages of a send, into its cookie: IP_PKTINFO and the
 * layer-3 block of the send (SOL_IP 104).
 */
int ip_cmsg_send(struct net *net, struct kmsghdr *msg, struct ipcm_cookie *ipc)
{
	struct kcmsghdr *cmsg;

	(void)net;
	for_each_kcmsghdr(cmsg, msg) {
		if (!KCMSG_OK(msg, cmsg))
			return -EINVAL;
		if (cmsg->cmsg_level != SOL_IP)
			continue;
		switch (cmsg->cmsg_type) {
		case IP_PKTINFO: {
			struct in_pktinfo *info;

			if (cmsg->cmsg_len != KCMSG_LEN(sizeof(struct in_pktinfo)))
				return -EINVAL;
			info = (struct in_pktinfo *)KCMSG_DATA(cmsg);
			ipc->oif = info->ipi_ifindex;
			ipc->addr = info->ipi_spec_dst.s_addr;
			break;
		}
		/* The layer-3 block of this send; a later one overwrites it. */
		case IP_L3_PKT_INFO: {
			const struct l3_pkt_info *info;
			unsigned int dlen;

			if (cmsg->cmsg_len < KCMSG_LEN(L3_PKT_INFO_HEAD_LEN) ||
			    cmsg->cmsg_len > KCMSG_LEN(L3_PKT_INFO_MAX_LEN))
				return -EINVAL;
			dlen = cmsg->cmsg_len - KCMSG_LEN(0);
			info = (const struct l3_pkt_info *)KCMSG_DATA(cmsg);
			if (info->n > L3_PKT_INFO_MAX_EXTRA)
				return -EINVAL;
			if (dlen < L3_PKT_INFO_HEAD_LEN + (unsigned int)info->n)
				return -EINVAL;
			memcpy(&ipc->l3.l3_info, info, L3_PKT_INFO_HEAD_LEN + info->n);
			ipc->l3.l3_flags |= L3_INFO_VALID;
			break;
		}
		default:
			return -EINVAL;
		}
	}
	return 0;
}

static void ip_cmsg_recv_pktinfo(struct kmsghdr *msg, struct sk_buff *skb)
{
	struct in_pktinfo info;

	info.ipi_ifindex = skb->skb_iif;
	info.ipi_spec_dst.s_addr = ip_hdr(skb)->daddr;
	info.ipi_addr.s_addr = ip_hdr(skb)->daddr;
	put_cmsg(msg, SOL_IP, IP_PKTINFO, sizeof(info), &info);
}

static void ip_cmsg_recv_ttl(struct kmsghdr *msg, struct sk_buff *skb)
{
	int ttl = ip_hdr(skb)->ttl;

	put_cmsg(msg, SOL_IP, IP_TTL, sizeof(int), &ttl);
}

static void ip_cmsg_recv_tos(struct kmsghdr *msg, struct sk_buff *skb)
{
	put_cmsg(msg, SOL_IP, IP_TOS, 1, &ip_hdr(skb)->tos);
}

static void ip_cmsg_recv_dstaddr(struct kmsghdr *msg, struct sk_buff *skb)
{
	struct sockaddr_in sin;
	const struct iphdr *iph = ip_hdr(skb);
	__be16 ports[2];

	if (skb_transport_header(skb) + 4 > skb->data + skb->len)
		return;
	memcpy(ports, skb_transport_header(skb), sizeof(ports));
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = iph->daddr;
	sin.sin_port = ports[1];
	memset(sin.sin_zero, 0, sizeof(sin.sin_zero));
	put_cmsg(msg, SOL_IP, IP_ORIGDSTADDR, sizeof(sin), &sin);
}

/* The layer-3 block of a received packet: 24 + n bytes, never more than
 * the 88 bytes of its storage. */
static void ip_cmsg_recv_l3_pkt_info(struct kmsghdr *msg, struct sk_buff *skb)
{
	unsigned int n = skb->l3.l3_info.n;

	if (n > L3_PKT_INFO_MAX_EXTRA)
		n = L3_PKT_INFO_MAX_EXTRA;
	put_cmsg(msg, SOL_IP, IP_L3_PKT_INFO, L3_PKT_INFO_HEAD_LEN + n, &skb->l3.l3_info);
}

/*
 * The receive messages a socket switched on, in the upstream order, then
 * the L3 tag (SOL_IP 103) and the block (SOL_IP 104). The packet's block
 * is sent whether or not it was set.
 */
void ip_cmsg_recv(struct kmsghdr *msg, struct sk_buff *skb)
{
	struct inet_sock *inet = inet_sk(skb->sk);
	unsigned int flags = inet->cmsg_flags;

	/* Ordered by supposed usage frequency */
	if (flags & 1)
		ip_cmsg_recv_pktinfo(msg, skb);
	if ((flags >>= 1) == 0)
		return;

	if (flags & 1)
		ip_cmsg_recv_ttl(msg, skb);
	if ((flags >>= 1) == 0)
		return;

	if (flags & 1)
		ip_cmsg_recv_tos(msg, skb);
	if ((flags >>= 1) == 0)
		return;

	/* IP_RECVOPTS and IP_RETOPTS: the stand-in's packets carry no options. */
	if ((flags >>= 1) == 0)
		return;
	if ((flags >>= 1) == 0)
		return;

	/* no security context */
	if ((flags >>= 1) == 0)
		return;

	if (flags & 1)
		ip_cmsg_recv_dstaddr(msg, skb);
	if ((flags >>= 1) == 0)
		return;

	if (flags & 1) {
		u32 tag = skb->l3.l3_info.tag;

		put_cmsg(msg, SOL_IP, IP_L3_TAG, sizeof(tag), &tag);
	}
	if ((flags >>= 1) == 0)
		return;

	if (flags & 1)
		ip_cmsg_recv_l3_pkt_info(msg, skb);
}
EXPORT_SYMBOL(ip_cmsg_recv);

/* MTUs a socket's block may carry for IPv4. */
#define L3_IP_MTU_MIN 512
#define L3_IP_MTU_MAX 9000

static bool ip_l3_mtu_ok(unsigned int mtu)
{
	return mtu >= L3_IP_MTU_MIN && mtu <= L3_IP_MTU_MAX;
}

/* A connection socket that is not listening re-computes its MSS at once. */
static void ip_l3_sync_mss(struct sock *sk, u32 mtu)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	if (inet_sk(sk)->is_icsk && sk->sk_state != TCP_LISTEN && icsk->icsk_sync_mss)
		icsk->icsk_sync_mss(sk, mtu);
}

static int do_ip_setsockopt(struct sock *sk, int level, int optname, char __user *optval,
			    unsigned int optlen)
{
	struct inet_sock *inet = inet_sk(sk);
	int val = 0, err;

	switch (optname) {
	case IP_PKTINFO:
	case IP_RECVTTL:
	case IP_RECVOPTS:
	case IP_RECVTOS:
	case IP_RETOPTS:
	case IP_TOS:
	case IP_TTL:
	case IP_HDRINCL:
	case IP_MTU_DISCOVER:
	case IP_RECVERR:
	case IP_ROUTER_ALERT:
	case IP_FREEBIND:
	case IP_PASSSEC:
	case IP_TRANSPARENT:
	case IP_MINTTL:
	case IP_NODEFRAG:
	case IP_UNICAST_IF:
	case IP_MULTICAST_TTL:
	case IP_MULTICAST_ALL:
	case IP_MULTICAST_LOOP:
	case IP_RECVORIGDSTADDR:
	/* the options of the platform OS that take an int */
	case IP_INSTANCE_MASK:
	case IP_PUSH_MTU:
	case IP_L3_TAG:
		if (optlen >= sizeof(int)) {
			if (get_user(val, (int __user *)optval))
				return -EFAULT;
		} else if (optlen >= sizeof(char)) {
			unsigned char ucval;

			if (get_user(ucval, (unsigned char __user *)optval))
				return -EFAULT;
			val = (int)ucval;
		}
	}

	/* If optlen==0, it is equivalent to val == 0 */

	err = 0;
	lock_sock(sk);

	switch (optname) {
	case IP_PKTINFO:
		if (val)
			inet->cmsg_flags |= IP_CMSG_PKTINFO;
		else
			inet->cmsg_flags &= ~IP_CMSG_PKTINFO;
		break;
	case IP_RECVTTL:
		if (val)
			inet->cmsg_flags |= IP_CMSG_TTL;
		else
			inet->cmsg_flags &= ~IP_CMSG_TTL;
		break;
	case IP_RECVTOS:
		if (val)
			inet->cmsg_flags |= IP_CMSG_TOS;
		else
			inet->cmsg_flags &= ~IP_CMSG_TOS;
		break;
	case IP_RECVOPTS:
		if (val)
			inet->cmsg_flags |= IP_CMSG_RECVOPTS;
		else
			inet->cmsg_flags &= ~IP_CMSG_RECVOPTS;
		break;
	case IP_RETOPTS:
		if (val)
			inet->cmsg_flags |= IP_CMSG_RETOPTS;
		else
			inet->cmsg_flags &= ~IP_CMSG_RETOPTS;
		break;
	case IP_PASSSEC:
		if (val)
			inet->cmsg_flags |= IP_CMSG_PASSSEC;
		else
			inet->cmsg_flags &= ~IP_CMSG_PASSSEC;
		break;
	case IP_RECVORIGDSTADDR:
		if (val)
			inet->cmsg_flags |= IP_CMSG_ORIGDSTADDR;
		else
			inet->cmsg_flags &= ~IP_CMSG_ORIGDSTADDR;
		break;
	case IP_TOS:
		if (sk->sk_type == SOCK_STREAM) {
			val &= ~0x03;
			val |= inet->tos & 0x03;
		}
		if (inet->tos != val) {
			inet->tos = val;
			sk->sk_priority = (val & 0x1e) >> 1;
		}
		break;
	case IP_TTL:
		if (optlen < 1)
			goto e_inval;
		if (val != -1 && (val < 1 || val > 255))
			goto e_inval;
		inet->uc_ttl = val;
		break;
	case IP_HDRINCL:
		if (sk->sk_type != SOCK_RAW) {
			err = -ENOPROTOOPT;
			break;
		}
		inet->hdrincl = val ? 1 : 0;
		break;
	case IP_NODEFRAG:
		if (sk->sk_type != SOCK_RAW) {
			err = -ENOPROTOOPT;
			break;
		}
		inet->nodefrag = val ? 1 : 0;
		break;
	case IP_MTU_DISCOVER:
		if (val < IP_PMTUDISC_DONT || val > IP_PMTUDISC_PROBE)
			goto e_inval;
		inet->pmtudisc = val;
		break;
	case IP_RECVERR:
		inet->recverr = !!val;
		break;
	case IP_MULTICAST_TTL:
		if (sk->sk_type == SOCK_STREAM)
			goto e_inval;
		if (optlen < 1)
			goto e_inval;
		if (val == -1)
			val = 1;
		if (val < 0 || val > 255)
			goto e_inval;
		inet->mc_ttl = val;
		break;
	case IP_MULTICAST_LOOP:
		if (optlen < 1)
			goto e_inval;
		inet->mc_loop = !!val;
		break;
	case IP_MULTICAST_ALL:
		if (optlen < 1)
			goto e_inval;
		if (val != 0 && val != 1)
			goto e_inval;
		inet->mc_all = val;
		break;
	case IP_FREEBIND:
		if (optlen < 1)
			goto e_inval;
		inet->freebind = !!val;
		break;
	case IP_TRANSPARENT:
		if (!!val && !ns_capable(sock_net(sk)->user_ns, CAP_NET_RAW) &&
		    !ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN)) {
			err = -EPERM;
			break;
		}
		if (optlen < 1)
			goto e_inval;
		inet->transparent = !!val;
		break;
	case IP_MINTTL:
		if (optlen < 1)
			goto e_inval;
		if (val < 0 || val > 255)
			goto e_inval;
		inet->min_ttl = val;
		break;

	/* The instance mask that socket lookups compare with a packet's key. */
	case IP_INSTANCE_MASK: {
		u64 mask;

		if (optlen < sizeof(mask))
			goto e_inval;
		/* Copied whole before it is stored: a fault leaves the old mask. */
		if (copy_from_user(&mask, optval, sizeof(mask)))
			goto e_inval;
		inet->l3.sk_inst_mask = mask;
		break;
	}
	/* The MTU of the socket's block. */
	case IP_PUSH_MTU:
		/* A value outside the range is neither stored nor handed to
		 * the MSS computation. */
		if (ip_l3_mtu_ok(val)) {
			inet->l3.l3_info.mtu = val;
			ip_l3_sync_mss(sk, val);
		}
		break;
	/* The tag of the socket's block; switches receive message 103. */
	case IP_L3_TAG:
		inet->l3.l3_info.tag = val;
		if (val)
			inet->cmsg_flags |= IP_CMSG_L3_TAG;
		else
			inet->cmsg_flags &= ~IP_CMSG_L3_TAG;
		break;
	/* The socket's whole block; switches receive message 104. */
	case IP_L3_PKT_INFO: {
		struct l3_pkt_info info;

		inet->cmsg_flags &= ~IP_CMSG_L3_PKT_INFO;
		if (optlen < L3_PKT_INFO_HEAD_LEN || optlen > L3_PKT_INFO_MAX_LEN)
			goto e_inval;
		/*
		 * One copy, tested where it was copied to: n read once in user
		 * memory and the block copied again could store an n the test
		 * never saw.
		 */
		if (copy_from_user(&info, optval, optlen))
			goto e_inval;
		if (info.n > L3_PKT_INFO_MAX_EXTRA)
			goto e_inval;
		memcpy(&inet->l3.l3_info, &info, optlen);
		inet->l3.l3_flags |= L3_INFO_VALID;
		inet->cmsg_flags |= IP_CMSG_L3_PKT_INFO;
		if (info.mtu && ip_l3_mtu_ok(info.mtu))
			ip_l3_sync_mss(sk, info.mtu);
		break;
	}
	default:
		err = -ENOPROTOOPT;
		break;
	}
	release_sock(sk);
	return err;

e_inval:
	release_sock(sk);
	return -EINVAL;
}

int ip_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen)
{
	if (level != SOL_IP)
		return -ENOPROTOOPT;
	return do_ip_setsockopt(sk, level, optname, optval, optlen);
}
EXPORT_SYMBOL(ip_setsockopt);

/* The bytes of a block that a get returns: 24 + n, n at most 64, cut to the
 * caller's length. */
static int l3_pkt_info_get_len(const struct l3_pkt_info *info, int len)
{
	int n = info->n > L3_PKT_INFO_MAX_EXTRA ? L3_PKT_INFO_MAX_EXTRA : info->n;

	return min_t(int, len, L3_PKT_INFO_HEAD_LEN + n);
}

static int do_ip_getsockopt(struct sock *sk, int level, int optname, char __user *optval,
			    int __user *optlen)
{
	struct inet_sock *inet = inet_sk(sk);
	int val;
	int len;

	if (level != SOL_IP)
		return -EOPNOTSUPP;

	if (get_user(len, optlen))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;

	lock_sock(sk);

	switch (optname) {
	case IP_PKTINFO:
		val = (inet->cmsg_flags & IP_CMSG_PKTINFO) != 0;
		break;
	case IP_RECVTTL:
		val = (inet->cmsg_flags & IP_CMSG_TTL) != 0;
		break;
	case IP_RECVTOS:
		val = (inet->cmsg_flags & IP_CMSG_TOS) != 0;
		break;
	case IP_RECVOPTS:
		val = (inet->cmsg_flags & IP_CMSG_RECVOPTS) != 0;
		break;
	case IP_RETOPTS:
		val = (inet->cmsg_flags & IP_CMSG_RETOPTS) != 0;
		break;
	case IP_PASSSEC:
		val = (inet->cmsg_flags & IP_CMSG_PASSSEC) != 0;
		break;
	case IP_RECVORIGDSTADDR:
		val = (inet->cmsg_flags & IP_CMSG_ORIGDSTADDR) != 0;
		break;
	case IP_TOS:
		val = inet->tos;
		break;
	case IP_TTL:
		val = inet->uc_ttl == -1 ? 64 : inet->uc_ttl;
		break;
	case IP_HDRINCL:
		val = inet->hdrincl;
		break;
	case IP_NODEFRAG:
		val = inet->nodefrag;
		break;
	case IP_MTU_DISCOVER:
		val = inet->pmtudisc;
		break;
	case IP_RECVERR:
		val = inet->recverr;
		break;
	case IP_MULTICAST_TTL:
		val = inet->mc_ttl;
		break;
	case IP_MULTICAST_LOOP:
		val = inet->mc_loop;
		break;
	case IP_MULTICAST_ALL:
		val = inet->mc_all;
		break;
	case IP_FREEBIND:
		val = inet->freebind;
		break;
	case IP_TRANSPARENT:
		val = inet->transparent;
		break;
	case IP_MINTTL:
		val = inet->min_ttl;
		break;

	/* The instance mask: copied out after the lock is released. */
	case IP_INSTANCE_MASK: {
		u64 mask = inet->l3.sk_inst_mask;

		release_sock(sk);
		len = min_t(int, len, sizeof(mask));
		if (put_user(len, optlen))
			return -EFAULT;
		if (copy_to_user(optval, &mask, len))
			return -EFAULT;
		return 0;
	}
	/* The socket's block, whether or not one was set. */
	case IP_L3_PKT_INFO: {
		struct l3_pkt_info info = inet->l3.l3_info;

		release_sock(sk);
		len = l3_pkt_info_get_len(&info, len);
		if (put_user(len, optlen))
			return -EFAULT;
		if (copy_to_user(optval, &info, len))
			return -EFAULT;
		return 0;
	}
	default:
		release_sock(sk);
		return -ENOPROTOOPT;
	}
	release_sock(sk);

	if (len < (int)sizeof(int) && len > 0 && val >= 0 && val <= 255) {
		unsigned char ucval = (unsigned char)val;

		len = 1;
		if (put_user(len, optlen))
			return -EFAULT;
		if (copy_to_user(optval, &ucval, 1))
			return -EFAULT;
	} else {
		len = min_t(unsigned int, sizeof(int), len);
		if (put_user(len, optlen))
			return -EFAULT;
		if (copy_to_user(optval, &val, len))
			return -EFAULT;
	}
	return 0;
}

int ip_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
	return do_ip_getsockopt(sk, level, optname, optval, optlen);
}
EXPORT_SYMBOL(ip_getsockopt);
