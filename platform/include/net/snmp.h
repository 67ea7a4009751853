/*
 * Counts protocol events per network namespace. Each enum gives indexes into arrays of struct
 * netns_mib, and the macros atomically add one to the chosen element of net's mib, so concurrent
 * increments are not lost and need no lock.
 */
#pragma once
/* The per-namespace protocol counters (the MIB counters of /proc/net/snmp). */
#include <linux/types.h>
#include <linux/atomic.h>

enum {
	IPSTATS_MIB_INPKTS,
	IPSTATS_MIB_INHDRERRORS,
	IPSTATS_MIB_INTRUNCATEDPKTS,
	IPSTATS_MIB_INNOROUTES,
	IPSTATS_MIB_INADDRERRORS,
	IPSTATS_MIB_INUNKNOWNPROTOS,
	IPSTATS_MIB_INDISCARDS,
	IPSTATS_MIB_INDELIVERS,
	IPSTATS_MIB_OUTFORWDATAGRAMS,
	IPSTATS_MIB_OUTNOROUTES,
	IPSTATS_MIB_INMCASTPKTS,
	IPSTATS_MIB_INBCASTPKTS,
	/* Equals the number of counters above it (12) and sizes ip and ip6, so new entries go before
	   it. */
	__IPSTATS_MIB_MAX
};

enum {
	ICMP_MIB_INMSGS,
	ICMP_MIB_INERRORS,
	ICMP_MIB_OUTMSGS,
	__ICMP_MIB_MAX
};

enum {
	UDP_MIB_INDATAGRAMS,
	UDP_MIB_NOPORTS,
	UDP_MIB_INERRORS,
	UDP_MIB_CSUMERRORS,
	__UDP_MIB_MAX
};

enum {
	TCP_MIB_INSEGS,
	TCP_MIB_INERRS,
	TCP_MIB_OUTRSTS,
	TCP_MIB_CSUMERRORS,
	__TCP_MIB_MAX
};

enum {
	LINUX_MIB_TCPTIMEWAITED,
	LINUX_MIB_IPRPFILTER,
	__LINUX_MIB_MAX
};

/* Counters of one namespace; UDP-Lite keeps its own UDP set. */
struct netns_mib {
	atomic_long_t ip[__IPSTATS_MIB_MAX];
	atomic_long_t icmp[__ICMP_MIB_MAX];
	/* Indexed by the ICMP type itself, one element for each 8-bit value. */
	atomic_long_t icmp_in_type[256];
	atomic_long_t udp[__UDP_MIB_MAX];
	atomic_long_t udplite[__UDP_MIB_MAX];
	atomic_long_t tcp[__TCP_MIB_MAX];
	atomic_long_t ext[__LINUX_MIB_MAX];
	atomic_long_t ip6[__IPSTATS_MIB_MAX];
	atomic_long_t icmp6[__ICMP_MIB_MAX];
	atomic_long_t icmp6_in_type[256];
	atomic_long_t udp6[__UDP_MIB_MAX];
	atomic_long_t udplite6[__UDP_MIB_MAX];
};

/* No bounds check: field must come from the enum that sizes arr. TCP_MIB_CSUMERRORS (3) would
   overrun ext, which has two elements. */
#define SNMP_INC(arr, field) atomic_long_inc(&(arr)[field])
#define IP_INC_STATS(net, f) SNMP_INC((net)->mib.ip, f)
#define IP_INC_STATS_BH(net, f) SNMP_INC((net)->mib.ip, f)
#define ICMP_INC_STATS(net, f) SNMP_INC((net)->mib.icmp, f)
#define ICMP_INC_STATS_BH(net, f) SNMP_INC((net)->mib.icmp, f)
/* The mask keeps the index within 0 to 255, so 0x103 counts as type 3. */
#define ICMPMSGIN_INC_STATS_BH(net, type) SNMP_INC((net)->mib.icmp_in_type, (type) & 0xff)
/* Both arrays decay to pointers in the conditional, so the increment reaches the namespace's own
   counter; SNMP_INC's parentheses around arr make the index apply to whichever was chosen. */
#define UDP_INC_STATS_BH(net, f, is_udplite) \
	SNMP_INC((is_udplite) ? (net)->mib.udplite : (net)->mib.udp, f)
#define UDP6_INC_STATS_BH(net, f, is_udplite) \
	SNMP_INC((is_udplite) ? (net)->mib.udplite6 : (net)->mib.udp6, f)
#define ICMP6MSGIN_INC_STATS_BH(net, type) SNMP_INC((net)->mib.icmp6_in_type, (type) & 0xff)
#define TCP_INC_STATS_BH(net, f) SNMP_INC((net)->mib.tcp, f)
#define NET_INC_STATS_BH(net, f) SNMP_INC((net)->mib.ext, f)
