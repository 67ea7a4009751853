#pragma once
/* The layer-3 packet-information block that the platform OS's processes
 * and outside modules exchange with the kernel, and the record that holds
 * it in sockets, sends, flows and packets. The block is in host byte order
 * (big-endian on the board). */
#include <linux/types.h>

#define L3_PKT_INFO_HEAD_LEN 24
#define L3_PKT_INFO_MAX_EXTRA 64
#define L3_PKT_INFO_MAX_LEN (L3_PKT_INFO_HEAD_LEN + L3_PKT_INFO_MAX_EXTRA)

/* The socket-lookup key of a received packet (bytes 16 and 17 of its
 * block): an instance number (1..64 name bit inst - 1 of a socket's
 * instance mask; 0 none) and an instance id. A NULL key is {0, 0}. */
struct sk_lookup_key {
	u8 inst;
	u8 id;
};

struct l3_pkt_info {
	u8 head[8];             /* carried, not interpreted */
	u32 tag;                /* the L3 tag */
	u8 reserved1[4];
	union {
		u16 mtu;                    /* socket and send form */
		struct sk_lookup_key key;   /* receive form */
	};
	u8 reserved2[5];
	u8 n;                   /* extra bytes after the head, at most 64 */
	u8 extra[L3_PKT_INFO_MAX_EXTRA];
};

#define L3_INFO_VALID 0x80

struct l3_pkt_ctx {
	u8 l3_flags;            /* L3_INFO_VALID: l3_info holds a block */
	u8 sk_inst_id;
	u64 sk_inst_mask __attribute__((aligned(8)));
	struct l3_pkt_info l3_info;
};

static_assert(sizeof(struct l3_pkt_info) == L3_PKT_INFO_MAX_LEN, "l3_pkt_info is 88 bytes");
static_assert(offsetof(struct l3_pkt_info, tag) == 8, "tag at 8");
static_assert(offsetof(struct l3_pkt_info, mtu) == 16, "mtu at 16");
static_assert(offsetof(struct l3_pkt_info, n) == 23, "n at 23");
static_assert(offsetof(struct l3_pkt_info, extra) == 24, "extra at 24");
static_assert(offsetof(struct l3_pkt_ctx, sk_inst_mask) == 8, "mask naturally aligned");
