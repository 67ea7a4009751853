#pragma once
/* Routes. The stand-in's route lookups give each caller a route of its
 * own (an output route per lookup, a route per received packet); every
 * packet gets its own copy. A route's metrics live behind the `_metrics`
 * word: a pointer to RTAX_MAX metric words with DST_METRICS_READ_ONLY in
 * its low bit. Read-only metrics are shared (dst_default_metrics); a route
 * that writes a metric first takes storage of its own (`metrics_own`),
 * which goes with it at release, whatever `_metrics` points at by then. */
#include <linux/types.h>
#include <linux/skbuff.h>

struct net_device;

/* Route metrics: word RTAX_x - 1 of the metrics array. */
enum {
	RTAX_UNSPEC,
	RTAX_LOCK,
	RTAX_MTU,
	RTAX_WINDOW,
	RTAX_RTT,
	RTAX_RTTVAR,
	RTAX_SSTHRESH,
	RTAX_CWND,
	RTAX_ADVMSS,
	RTAX_REORDERING,
	RTAX_HOPLIMIT,
	RTAX_INITCWND,
	RTAX_FEATURES,
	RTAX_RTO_MIN,
	RTAX_INITRWND,
	__RTAX_MAX
};
#define RTAX_MAX (__RTAX_MAX - 1)

#define DST_METRICS_READ_ONLY 0x1UL
#define DST_METRICS_FLAGS 0x3UL
#define __DST_METRICS_PTR(Y) ((u32 *)((Y) & ~DST_METRICS_FLAGS))
#define DST_METRICS_PTR(X) __DST_METRICS_PTR((X)->_metrics)

struct dst_entry {
	struct net_device *dev;         /* the route's device */
	int error;                      /* error routes: the route's error */
	int (*input)(struct sk_buff *skb);
	void *idev;                     /* IPv6 routes: the device's inet6 data */
	unsigned int rt_flags;          /* RTCF_* */
	unsigned long _metrics;         /* metrics pointer | DST_METRICS_READ_ONLY */
	u32 *metrics_own;               /* metrics storage the route owns, or NULL */
	/* output routes */
	unsigned int mtu;               /* the device's MTU */
	u32 rt_pmtu;                    /* IPv4: the learned path MTU (0 none) */
	int (*output)(struct sk_buff *skb);
	__be32 rt_gateway;              /* next hop (0: the destination) */
};

#ifdef __cplusplus
extern "C" {
#endif
/* The read-only metrics of a route without metrics of its own (all 0),
 * RTAX_MAX words and a guard word. */
extern const u32 dst_default_metrics[RTAX_MAX + 1];
/* A zeroed route through dev with the default metrics, read-only; NULL
 * without memory. Freed by dst_release. */
struct dst_entry *dst_alloc_sim(struct net_device *dev);
/* Frees a route and the metrics storage it owns; never the array that
 * forced routes share. NULL and error pointers are ignored. */
void dst_release(struct dst_entry *dst);
/* The metrics of dst for writing: read-only ones are first copied into
 * storage of the route's own; NULL without memory. */
u32 *dst_metrics_write_ptr(struct dst_entry *dst);

/* ---- the image's net/core/dst.cpp ---- */
/* The one writable metrics array that every route forced by
 * dst_set_mtu_force designates (RTAX_MAX words and the guard word). */
extern u32 lfts_dst_default_metrics[RTAX_MAX + 1];
/* Points dst at lfts_dst_default_metrics (its current metrics copied into
 * the array unless it designates it already) and sets the array's MTU. */
void dst_set_mtu_force(struct dst_entry *dst, unsigned int mtu);
#ifdef __cplusplus
}
#endif

static inline bool dst_metrics_read_only(const struct dst_entry *dst)
{
	return dst->_metrics & DST_METRICS_READ_ONLY;
}

static inline u32 *dst_metrics_ptr(const struct dst_entry *dst)
{
	return DST_METRICS_PTR(dst);
}

static inline void dst_init_metrics(struct dst_entry *dst, const u32 *src_metrics, bool read_only)
{
	dst->_metrics = ((unsigned long)src_metrics) | (read_only ? DST_METRICS_READ_ONLY : 0);
}

static inline u32 dst_metric_raw(const struct dst_entry *dst, const int metric)
{
	u32 *p = DST_METRICS_PTR(dst);

	return p[metric - 1];
}

static inline u32 dst_metric(const struct dst_entry *dst, const int metric)
{
	return dst_metric_raw(dst, metric);
}

static inline void dst_metric_set(struct dst_entry *dst, int metric, u32 val)
{
	u32 *p = dst_metrics_write_ptr(dst);

	if (p)
		p[metric - 1] = val;
}

static inline bool dst_metric_locked(const struct dst_entry *dst, int metric)
{
	return dst_metric(dst, RTAX_LOCK) & (1 << metric);
}

/* The route's MTU: a learned path MTU, else the MTU metric, else the
 * device's. */
static inline unsigned int dst_mtu(const struct dst_entry *dst)
{
	unsigned int mtu = dst->rt_pmtu;

	if (!mtu)
		mtu = dst_metric_raw(dst, RTAX_MTU);
	if (!mtu)
		mtu = dst->mtu;
	return mtu;
}

#define RTCF_BROADCAST 0x10000000
#define RTCF_MULTICAST 0x20000000
#define RTCF_LOCAL 0x80000000

static inline int dst_input(struct sk_buff *skb)
{
	return skb_dst(skb)->input(skb);
}

#ifdef __cplusplus
extern "C" {
#endif
/* The MSS a connection announces over the route: its device's MTU less
 * the IP and TCP headers (IPv4 at least 256, IPv6 at least 1220). */
unsigned int dst_metric_advmss(const struct dst_entry *dst);
#ifdef __cplusplus
}
#endif
