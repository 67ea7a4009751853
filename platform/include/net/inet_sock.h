#pragma once
/* IPv4 sockets. */
#include <linux/types.h>
#include <linux/in.h>
#include <net/sock.h>
#include <net/l3_pkt_info.h>

struct inet_sock {
	struct sock sk;         /* first: an inet_sock is a sock */
	__be32 inet_daddr;
	__be32 inet_rcv_saddr;
	__be16 inet_dport;
	__u16 inet_num;         /* local port (raw: the protocol), host order */
	__be32 inet_saddr;
	__s16 uc_ttl;
	__u16 cmsg_flags;
	__be16 inet_sport;
	__u16 inet_id;
	__u8 tos;
	__u8 min_ttl;
	__u8 mc_ttl;
	__u8 pmtudisc;
	__u8 recverr:1,
	     is_icsk:1,
	     freebind:1,
	     hdrincl:1,
	     mc_loop:1,
	     transparent:1,
	     mc_all:1,
	     nodefrag:1;
	int uc_index;
	struct l3_pkt_ctx l3;   /* layer-3 block of the socket */
	int mc_index;
	__be32 mc_addr;
};

static inline struct inet_sock *inet_sk(const struct sock *sk)
{
	return (struct inet_sock *)sk;
}

#ifdef __cplusplus
extern "C" {
#endif
int inet_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg);
/* True while the socket holds a local TCP or UDP port, which puts it in a
 * port table whose slot its namespace chose. */
bool inet_sk_port_hashed(const struct sock *sk);
#ifdef __cplusplus
}
#endif
