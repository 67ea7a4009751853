#pragma once
/* Socket buffers. The stand-in keeps the head of a packet and one linear
 * data area (no paged fragments); clones share the data area and count
 * their users, as the kernel's do. Every allocation, clone, copy and free
 * is counted so that tests can see a packet lost or freed twice. */
#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/atomic.h>
#include <net/l3_pkt_info.h>

struct sock;
struct net_device;
struct dst_entry;

#define SKB_PKT_OPAQUE_LEN 32

/* packet types (pkt_type) */
#define PACKET_HOST 0
#define PACKET_BROADCAST 1
#define PACKET_MULTICAST 2
#define PACKET_OTHERHOST 3
#define PACKET_OUTGOING 4
#define PACKET_LOOPBACK 5

/* A queue of packets (a socket's receive queue). The stand-in guards every
 * queue with one lock of its own. */
struct sk_buff_head {
	struct sk_buff *next;
	struct sk_buff *prev;
	u32 qlen;
};

struct skb_shared_info {
	atomic_t dataref;       /* sk_buffs that share the data area */
	struct sk_buff *frag_list;  /* further buffers of the packet (freed with the data) */
};

struct sk_buff {
	struct sk_buff *next;
	struct sk_buff *prev;
	struct sock *sk;
	struct net_device *dev;
	char cb[48] __aligned(8);
	unsigned int len;
	unsigned int data_len;
	u16 mac_len;
	u16 hdr_len;
	u32 priority;
	u8 local_df:1,
	   cloned:1,
	   ip_summed:2,
	   nohdr:1,
	   nfctinfo:3;
	u8 pkt_type:3,
	   fclone:2,
	   ipvs_property:1,
	   peeked:1,
	   nf_trace:1;
	__be16 protocol;
	void (*destructor)(struct sk_buff *skb);
	int skb_iif;
	u32 rxhash;
	u16 queue_mapping;
	u8 ndisc_nodetype:2,
	   pfmemalloc:1,
	   ooo_okay:1,
	   l4_rxhash:1,
	   wifi_acked_valid:1,
	   wifi_acked:1,
	   no_fcs:1;
	u8 head_frag:1,
	   encapsulation:1;
	/* Members this system adds to every packet. */
	u8 rx_vrfid;
	u8 pkt_aux;
	struct l3_pkt_ctx l3;
	u8 pkt_opaque[SKB_PKT_OPAQUE_LEN];
	/* end of the copied header */
	u32 mark;
	u16 vlan_tci;
	u16 transport_header;
	u16 network_header;
	u16 mac_header;
	/* The tail pointer: allocation zeroes everything before it. */
	unsigned char *tail;
	unsigned char *end;
	unsigned char *head;
	unsigned char *data;
	unsigned int truesize;
	atomic_t users;
	struct dst_entry *_dst;  /* the route of a received packet; owned */
};

#ifdef __cplusplus
extern "C" {
#endif
struct sk_buff *alloc_skb(unsigned int size, gfp_t priority);
struct sk_buff *dev_alloc_skb(unsigned int length);
void kfree_skb(struct sk_buff *skb);
void consume_skb(struct sk_buff *skb);
struct sk_buff *skb_clone(struct sk_buff *skb, gfp_t priority);
struct sk_buff *skb_copy(const struct sk_buff *skb, gfp_t priority);
/* Copies the header fields of old into new (clone and copy use it). */
void __copy_skb_header(struct sk_buff *new_skb, const struct sk_buff *old);
unsigned char *skb_put(struct sk_buff *skb, unsigned int len);
unsigned char *skb_push(struct sk_buff *skb, unsigned int len);
unsigned char *skb_pull(struct sk_buff *skb, unsigned int len);
void skb_reserve(struct sk_buff *skb, int len);
int pskb_may_pull(struct sk_buff *skb, unsigned int len);
/* Cuts the packet to len bytes (len at most its length). */
void pskb_trim(struct sk_buff *skb, unsigned int len);
/* Drops the packet's route. */
void skb_dst_drop(struct sk_buff *skb);
void skb_queue_head_init(struct sk_buff_head *list);
void skb_queue_tail(struct sk_buff_head *list, struct sk_buff *newsk);
void skb_queue_head(struct sk_buff_head *list, struct sk_buff *newsk);
struct sk_buff *skb_dequeue(struct sk_buff_head *list);
void skb_queue_purge(struct sk_buff_head *list);
#ifdef __cplusplus
}
#endif

#define dev_kfree_skb(a) consume_skb(a)
#define dev_kfree_skb_any(a) dev_kfree_skb(a)

static inline struct skb_shared_info *skb_shinfo(const struct sk_buff *skb)
{
	return (struct skb_shared_info *)skb->end;
}
static inline int skb_queue_empty(const struct sk_buff_head *list)
{
	return list->next == (const struct sk_buff *)list;
}
static inline u32 skb_queue_len(const struct sk_buff_head *list)
{
	return list->qlen;
}
static inline unsigned int skb_headlen(const struct sk_buff *skb)
{
	return skb->len - skb->data_len;
}
static inline int skb_shared(const struct sk_buff *skb)
{
	return atomic_read(&skb->users) != 1;
}
static inline struct sk_buff *skb_get(struct sk_buff *skb)
{
	atomic_inc(&skb->users);
	return skb;
}
static inline unsigned char *skb_mac_header(const struct sk_buff *skb)
{
	return skb->head + skb->mac_header;
}
static inline unsigned char *skb_network_header(const struct sk_buff *skb)
{
	return skb->head + skb->network_header;
}
static inline void skb_reset_mac_header(struct sk_buff *skb)
{
	skb->mac_header = skb->data - skb->head;
}
static inline void skb_reset_network_header(struct sk_buff *skb)
{
	skb->network_header = skb->data - skb->head;
}
static inline void skb_reset_transport_header(struct sk_buff *skb)
{
	skb->transport_header = skb->data - skb->head;
}
static inline unsigned int skb_tailroom(const struct sk_buff *skb)
{
	return skb->end - skb->tail;
}
static inline unsigned int skb_headroom(const struct sk_buff *skb)
{
	return skb->data - skb->head;
}
static inline unsigned char *__skb_pull(struct sk_buff *skb, unsigned int len)
{
	skb->len -= len;
	return skb->data += len;
}
static inline unsigned char *skb_transport_header(const struct sk_buff *skb)
{
	return skb->head + skb->transport_header;
}
static inline void skb_set_transport_header(struct sk_buff *skb, int offset)
{
	skb->transport_header = skb->data - skb->head + offset;
}
static inline void skb_set_network_header(struct sk_buff *skb, int offset)
{
	skb->network_header = skb->data - skb->head + offset;
}
static inline int skb_network_offset(const struct sk_buff *skb)
{
	return skb_network_header(skb) - skb->data;
}
static inline struct dst_entry *skb_dst(const struct sk_buff *skb)
{
	return skb->_dst;
}
/* The packet takes over dst (the stand-in gives each packet its own). */
static inline void skb_dst_set(struct sk_buff *skb, struct dst_entry *dst)
{
	skb->_dst = dst;
}
/* A packet another handler also holds is replaced by a clone of its own. */
static inline struct sk_buff *skb_share_check(struct sk_buff *skb, gfp_t pri)
{
	if (skb_shared(skb)) {
		struct sk_buff *nskb = skb_clone(skb, pri);

		kfree_skb(skb);
		skb = nskb;
	}
	return skb;
}
