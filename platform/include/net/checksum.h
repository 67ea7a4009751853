#pragma once
/* Internet checksums. */
#include <linux/types.h>

#ifdef __cplusplus
extern "C" {
#endif
/* The ones' complement sum of len bytes folded into 32 bits, added to sum. */
__wsum csum_partial(const void *buff, int len, __wsum sum);
/* Folds a 32-bit sum into the 16-bit checksum (complemented). */
__sum16 csum_fold(__wsum sum);
/* The IPv4 header checksum of ihl 32-bit words. */
__sum16 ip_fast_csum(const void *iph, unsigned int ihl);
/* The TCP/UDP pseudo header added to sum, not folded. */
__wsum csum_tcpudp_nofold(__be32 saddr, __be32 daddr, unsigned short len, unsigned short proto,
			  __wsum sum);
/* Checksum with the TCP/UDP pseudo header over len bytes summed in sum. */
__sum16 csum_tcpudp_magic(__be32 saddr, __be32 daddr, unsigned short len,
			  unsigned short proto, __wsum sum);
#ifdef __cplusplus
}
#endif
