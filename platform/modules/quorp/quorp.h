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
	u32 buf;                 /* address of the data, see quorp_pak_buf() */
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
	u32 wrong_pool_frees;          /* a receive buffer given back to another pool */
	u32 hold_rx;                   /* test: 1 = an indication pulls nothing */
	u32 delivered[8];              /* packets delivered per instance */
	u32 broken_packets;            /* particles pulled without a packet start */
	u32 sent, send_refused;        /* packets sent through the driver's tx_pak */
};

/* The largest packet the stand-in assembles for a platform process. */
#define QUORP_MAX_PKT 9216
/* The header quorp puts in front of a packet it sends for a process. */
#define QUORP_QRH_LEN 16

/*
 * The buffer word of a pak entry is 32 bits wide. On the board a kernel
 * address is 32 bits and the word is the address itself; where kernel
 * addresses are wider (the host build of the stand-in) the word carries
 * the buffer's physical address in the linear map instead.
 */
#include <asm/io.h>
static inline u32 quorp_pak_word(const void *buf)
{
	if (sizeof(void *) == sizeof(u32))
		return (u32)(unsigned long)buf;
	return buf ? (u32)virt_to_phys(buf) : 0;
}
static inline void *quorp_pak_buf(u32 word)
{
	if (sizeof(void *) == sizeof(u32))
		return (void *)(unsigned long)word;
	return word ? phys_to_virt(word) : NULL;
}

#ifdef __cplusplus
extern "C" {
#endif
void quorp_register_ht_rx_pkt_handler(struct quorp_rx_hooks *hooks);
void quorp_register_ht_tx_pkt_handler(struct quorp_tx_hooks *hooks);
/*
 * What the platform processes see (symbols for tests and the boot
 * program). quorp_send: len bytes for the driver from instance, behind
 * quorp's 16-byte header (u16 packet length at byte 6, u16 total length
 * at byte 8), in 512-byte buffers of pool 0; the driver's tx_pak result,
 * or -ENODEV with no driver. quorp_receive: the oldest packet delivered to instance,
 * copied into buf (cut at size); its length, or -1 when none waits.
 */
int quorp_send(int instance, u32 qid, const u8 *data, u32 len);
int quorp_receive(int instance, u8 *buf, u32 size);
/* Frees the cached packet records and the half-assembled packets
 * (between test or fuzz runs); the number freed. */
int quorp_trim(void);
#ifdef __cplusplus
}
#endif
