#pragma once
/*
 * Socket selection by role and instance: the terms that the listener and
 * UDP lookups add to their upstream score of a candidate socket, and the
 * lookup key a received packet carries in its layer-3 block.
 */
#include <linux/types.h>
#include <linux/skbuff.h>
#include <linux/syspage.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/l3_pkt_info.h>

/* VRF whose sockets are also selected by the system's role. */
#define SK_LOOKUP_ROLE_VRF 16

/* The system's role byte (0 without a system page); read once per scan. */
static inline u8 sk_lookup_role(void)
{
	const struct syspage *sp = READ_ONCE(syspage_kaddr);

	return sp ? READ_ONCE(sp->sock_role) : 0;
}

/* The lookup key of a received packet, copied onto the caller's stack. */
static inline struct sk_lookup_key sk_lookup_key_of(const struct sk_buff *skb)
{
	return skb->l3.l3_info.key;
}

/*
 * The added terms for a candidate that passed the upstream ones: -1 when
 * the socket is rejected, else what it adds to the score (one weight for a
 * matched mask bit, one for the matched id).
 */
static inline int sk_lookup_score(const struct sock *sk, const struct net *net, u8 role,
				  const struct sk_lookup_key *key, int weight)
{
	const struct inet_sock *inet = inet_sk(sk);
	u8 inst = key ? key->inst : 0;
	u8 id = key ? key->id : 0;
	u64 mask = inet->l3.sk_inst_mask;
	int score = 0;

	if (net->vrfid == SK_LOOKUP_ROLE_VRF &&
	    (sk->sk_role_flags & SK_ROLE_BIT) != role && !(sk->sk_role_flags & SK_ROLE_ANY))
		return -1;
	if (mask && inst <= 64) {
		if (inst == 0 || !((mask >> (inst - 1)) & 1))
			return -1;
		score += weight;
	}
	if (inet->l3.sk_inst_id != id)
		return -1;
	return score + weight;
}
