// IPv6 socket options (level SOL_IPV6), with the layer-3 block option of
// the platform OS. SOL_IP on IPv6 TCP and UDP sockets goes to the IPv4
// handlers through UDP's entry, as upstream routes it.
#include <linux/kernel.h>
#include <linux/export.h>
#include <linux/module.h>
#include <linux/uaccess.h>
#include <linux/in.h>
#include <linux/ipv6.h>
#include <linux/tcp.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/inet_connection_sock.h>
#include <net/udp.h>
#include <net/l3_pkt_info.h>

/* MTUs an IPv6 block may carry (0: none). */
#define L3_IPV6_MTU_MIN 1280
#define L3_IPV6_MTU_MAX 9000

// Reads an int up front for the simple options, then applies the option under the socket lock.
// Failures inside the switch leave through e_inval, which releases the lock; an option without a
// case keeps the initial -ENOPROTOOPT.
static int do_ipv6_setsockopt(struct sock *sk, int level, int optname, char __user *optval,
			      unsigned int optlen)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	int val, valbool;
	int retv = -ENOPROTOOPT;

	// A null optval counts as the value 0, so with optlen 4 it switches a flag option off.
	if (optval == NULL) {
		val = 0;
	} else {
		if (optlen >= sizeof(int)) {
			if (get_user(val, (int __user *)optval))
				return -EFAULT;
		} else {
			// Too short for an int: the int options reject this length themselves, while the block
			// option checks its own bounds.
			val = 0;
		}
	}

	valbool = (val != 0);

	lock_sock(sk);

	switch (optname) {
	case IPV6_V6ONLY:
		// Can be changed only while the socket has no local port, that is, while inet_num is still
		// 0.
		if (optlen < sizeof(int) || inet_sk(sk)->inet_num)
			goto e_inval;
		np->ipv6only = valbool;
		retv = 0;
		break;
	case IPV6_RECVPKTINFO:
		if (optlen < sizeof(int))
			goto e_inval;
		np->rxopt.bits.rxinfo = valbool;
		retv = 0;
		break;
	case IPV6_RECVHOPLIMIT:
		if (optlen < sizeof(int))
			goto e_inval;
		np->rxopt.bits.rxhlim = valbool;
		retv = 0;
		break;
	case IPV6_RECVTCLASS:
		if (optlen < sizeof(int))
			goto e_inval;
		np->rxopt.bits.rxtclass = valbool;
		retv = 0;
		break;
	case IPV6_RECVPATHMTU:
		if (optlen < sizeof(int))
			goto e_inval;
		np->rxopt.bits.rxpmtu = valbool;
		retv = 0;
		break;
	case IPV6_RECVORIGDSTADDR:
		if (optlen < sizeof(int))
			goto e_inval;
		np->rxopt.bits.rxorigdstaddr = valbool;
		retv = 0;
		break;
	case IPV6_UNICAST_HOPS:
		if (optlen < sizeof(int))
			goto e_inval;
		// -1 is accepted as "use the default", which getsockopt reports as 64.
		if (val > 255 || val < -1)
			goto e_inval;
		np->hop_limit = val;
		retv = 0;
		break;
	case IPV6_MTU_DISCOVER:
		if (optlen < sizeof(int))
			goto e_inval;
		if (val < IPV6_PMTUDISC_DONT || val > IPV6_PMTUDISC_PROBE)
			goto e_inval;
		np->pmtudisc = val;
		retv = 0;
		break;

	/* The socket's layer-3 block; switches receive message 100. */
	case IPV6_L3_PKT_INFO: {
		struct l3_pkt_info info;

		if (optlen < L3_PKT_INFO_HEAD_LEN || optlen > L3_PKT_INFO_MAX_LEN)
			goto e_inval;
		// A failed copy gives -EINVAL here, not the -EFAULT of the int read above.
		if (copy_from_user(&info, optval, optlen))
			goto e_inval;
		if (info.n > L3_PKT_INFO_MAX_EXTRA)
			goto e_inval;
		// An MTU of 0 skips the range test; otherwise 1280 and 9000 pass, while 1279 and 9001
		// fail. All checks come before the socket's block is touched, so a rejected call leaves it
		// as it was.
		if (info.mtu && (info.mtu < L3_IPV6_MTU_MIN || info.mtu > L3_IPV6_MTU_MAX))
			goto e_inval;
		// Copies only optlen bytes, because the rest of the local block was never filled.
		memcpy(&inet_sk(sk)->l3.l3_info, &info, optlen);
		inet_sk(sk)->l3.l3_flags |= L3_INFO_VALID;
		np->rxopt.bits.rxl3info = 1;
		// A connection-oriented socket that is not listening has its MSS brought in line with the
		// new MTU at once, provided its protocol supplies the callback.
		if (info.mtu && inet_sk(sk)->is_icsk && sk->sk_state != TCP_LISTEN &&
		    inet_csk(sk)->icsk_sync_mss)
			inet_csk(sk)->icsk_sync_mss(sk, info.mtu);
		retv = 0;
		break;
	}
	}

	release_sock(sk);
	return retv;

e_inval:
	release_sock(sk);
	return -EINVAL;
}

// Dispatches by level. SOL_IP on a raw socket fails the first test and so ends in -ENOPROTOOPT at
// the second.
int ipv6_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen)
{
	if (level == SOL_IP && sk->sk_type != SOCK_RAW)
		return udp_prot.setsockopt(sk, level, optname, optval, optlen);

	if (level != SOL_IPV6)
		return -ENOPROTOOPT;

	return do_ipv6_setsockopt(sk, level, optname, optval, optlen);
}
EXPORT_SYMBOL(ipv6_setsockopt);

// Integer options leave the switch with val set and share the copy at the end; the block option
// copies its own data and returns directly. The caller's length is read first and overwritten with
// the number of bytes to be returned.
static int do_ipv6_getsockopt(struct sock *sk, int level, int optname, char __user *optval,
			      int __user *optlen)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	int len;
	int val;

	(void)level;
	if (get_user(len, optlen))
		return -EFAULT;

	switch (optname) {
	case IPV6_V6ONLY:
		val = np->ipv6only;
		break;
	case IPV6_RECVPKTINFO:
		val = np->rxopt.bits.rxinfo;
		break;
	case IPV6_RECVHOPLIMIT:
		val = np->rxopt.bits.rxhlim;
		break;
	case IPV6_RECVTCLASS:
		val = np->rxopt.bits.rxtclass;
		break;
	case IPV6_RECVPATHMTU:
		val = np->rxopt.bits.rxpmtu;
		break;
	case IPV6_RECVORIGDSTADDR:
		val = np->rxopt.bits.rxorigdstaddr;
		break;
	case IPV6_UNICAST_HOPS:
		// Any negative stored limit is shown as 64, so a caller who set -1 does not read -1 back.
		val = np->hop_limit < 0 ? 64 : np->hop_limit;
		break;
	case IPV6_MTU_DISCOVER:
		val = np->pmtudisc;
		break;

	/* The socket's block, 24 + n bytes cut to the caller's length. */
	case IPV6_L3_PKT_INFO: {
		struct l3_pkt_info info;
		int n;

		/* A negative length would pass the cut below as a huge copy. */
		if (len < 0)
			return -EINVAL;
		// Takes a snapshot under the lock that the setter also holds, so no half-written block is
		// seen; the copy to user space, which may sleep on a fault, then runs without the lock.
		lock_sock(sk);
		info = inet_sk(sk)->l3.l3_info;
		release_sock(sk);
		// Bounds n so that the length computed next cannot run past the local block.
		n = info.n > L3_PKT_INFO_MAX_EXTRA ? L3_PKT_INFO_MAX_EXTRA : info.n;
		// With n 0, a caller's length of 100 becomes 24, while 10 stays 10 and returns a truncated
		// block.
		len = min_t(int, len, L3_PKT_INFO_HEAD_LEN + n);
		if (put_user(len, optlen))
			return -EFAULT;
		if (copy_to_user(optval, &info, len))
			return -EFAULT;
		return 0;
	}
	default:
		return -ENOPROTOOPT;
	}
	// The comparison is unsigned, so -1 turns into a huge number and yields 4; a length of 2
	// returns just the first two bytes of val.
	len = min_t(unsigned int, sizeof(int), len);
	if (put_user(len, optlen))
		return -EFAULT;
	if (copy_to_user(optval, &val, len))
		return -EFAULT;
	return 0;
}

// Mirrors the level dispatch of ipv6_setsockopt, so both directions of an option reach the same
// protocol layer.
int ipv6_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
	if (level == SOL_IP && sk->sk_type != SOCK_RAW)
		return udp_prot.getsockopt(sk, level, optname, optval, optlen);

	if (level != SOL_IPV6)
		return -ENOPROTOOPT;

	return do_ipv6_getsockopt(sk, level, optname, optval, optlen);
}
EXPORT_SYMBOL(ipv6_getsockopt);
