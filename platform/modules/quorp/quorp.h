/*
 * quorp: the punt interface that carries punted packets between the
 * packet driver and the platform processes. What the packet driver sees
 * of it: the two hook records and their registration.
 *
 * Each side fills its own entries. The packet driver registers a record
 * with its entries set; quorp keeps the record and writes its entries into
 * it before returning. Registering a record whose driver entry (rx or
 * tx_pak) is none releases quorp's hold on it and clears quorp's entries.
 */
#pragma once
#include <linux/types.h>

/* Receive buffers are this big; each pool hands out buffers of this size. */
#define QUORP_BUF_SIZE 512
#define QUORP_POOLS 5

struct quorp_pak_entry {
	u32 buf;                 /* address of the data */
	u32 len;
	u32 reserved;
};

struct quorp_pak {
	u32 count;               /* particles, 0 to 128 */
	u32 word;
	struct quorp_pak_entry entry[128];
};

struct quorp_rx_hooks {
	int (*rx)(u8 **buf, u32 *len, u32 *flags, u32 *qid, int instance);  /* driver */
	void (*rx_indication)(int instance);                                /* quorp */
	void (*freebuf)(void *buf, u32 pool);                               /* quorp */
	void *(*getbuf)(u32 size, u32 pool);                                /* quorp */
	unsigned long (*fb)(unsigned long x);                               /* driver */
	unsigned long spare[2];
};

struct quorp_tx_hooks {
	int (*tx_pak)(struct quorp_pak *pak, u32 qid, int instance);        /* driver */
	unsigned long spare0;
	void (*freebuf)(void *buf, u32 pool);                               /* quorp */
	unsigned long spare1;
	int (*stat)(u32 *stat, int instance);                               /* driver */
	unsigned long spare2;
};

/* Counters of the stand-in, for tests (symbol "quorp_stats"). */
struct quorp_stats {
	u32 buffers_out[QUORP_POOLS];  /* handed out and not yet given back */
	u32 gets, get_failures, frees;
	u32 double_frees;              /* a buffer given back while already free */
	u32 foreign_frees;             /* a pointer no pool of quorp handed out */
	u32 indications[8];            /* rx_indication calls per instance */
	u32 fail_gets_after;           /* test: 0 = never, n = the nth later get fails (once) */
	u32 gets_fail;                 /* test: 1 = every get fails */
};

#ifdef __cplusplus
extern "C" {
#endif
void quorp_register_ht_rx_pkt_handler(struct quorp_rx_hooks *hooks);
void quorp_register_ht_tx_pkt_handler(struct quorp_tx_hooks *hooks);
#ifdef __cplusplus
}
#endif
