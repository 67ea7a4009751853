/* SHA-512 (FIPS 180-4). */
#ifndef TERVAN_SHA512_H
#define TERVAN_SHA512_H

#include <stddef.h>
#include <stdint.h>

#define SHA512_DIGEST_LEN 64
#define SHA512_BLOCK_LEN  128

/* Needs sha512_start before the first sha512_add. sha512_finish pads and hashes into the same
   state, so another message needs a new sha512_start. */
struct sha512_ctx {
	uint64_t state[8];
	uint64_t length;                 /* message bytes so far */
	uint32_t count;                  /* bytes waiting in block */
	uint8_t block[SHA512_BLOCK_LEN];
};

void sha512_start(struct sha512_ctx *ctx);
void sha512_add(struct sha512_ctx *ctx, const void *data, size_t len);
void sha512_finish(struct sha512_ctx *ctx, uint8_t digest[SHA512_DIGEST_LEN]);

#endif
