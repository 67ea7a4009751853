/*
 * libquarn: arena allocators. An allocator hands out pieces of large blocks
 * that it obtains from a caller-supplied allocation function, advancing a
 * free pointer; single allocations are never freed. Memory comes back all
 * at once (reset, destroy) or by rolling back to a mark (push, pop).
 *
 * The control block lives at the start of the allocator's first block.
 * No locks: one allocator must not be used by two threads at once.
 */
#ifndef QUARN_H
#define QUARN_H

#include <stddef.h>
#include <stdint.h>
#include <sys/queue.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QUARN_MAGIC      0xDDEEEEDDu
#define QUARN_NAME_LEN   64
#define QUARN_MAX_MARKS  8

#define QUARN_FLAG_GROW  0x1u   /* may take further blocks of grow_by bytes */
#define QUARN_FLAG_ZERO  0x2u   /* zero-fill every allocation */

typedef void *(*quarn_alloc_fn)(void *ctx, size_t size);
typedef void (*quarn_free_fn)(void *ctx, void *ptr);

struct quarn_block {
	TAILQ_ENTRY(quarn_block) list_entry;  /* next block, address of previous link */
	void *raw;      /* what alloc_fn returned for this block */
	char *start;    /* first usable byte, right after this header */
	char *free;     /* next byte to hand out */
	char *end;      /* raw + size of the allocation */
};

TAILQ_HEAD(quarn_block_list, quarn_block);

struct quarn_mark {
	struct quarn_block *block;
	char *free;
};

typedef struct quarn_handle {
	uint32_t magic;
	struct quarn_block_list blocks;
	char name[QUARN_NAME_LEN];
	uint32_t flags;
	uint32_t init_size;
	uint32_t grow_by;
	quarn_alloc_fn alloc_fn;
	quarn_free_fn free_fn;
	void *ctx;
	struct quarn_block *current;
	uint32_t depth;
	struct quarn_mark marks[QUARN_MAX_MARKS];
} quarn_handle;

quarn_handle *quarn_init(const char *name, uint32_t flags, void *ctx,
			 quarn_alloc_fn alloc_fn, quarn_free_fn free_fn,
			 uint32_t init_size, uint32_t grow_by);
void quarn_update(quarn_handle *handle, void *ctx, quarn_alloc_fn alloc_fn,
		  quarn_free_fn free_fn);
void *quarn_malloc(quarn_handle *handle, size_t length);
void quarn_free(quarn_handle *handle, void *ptr);
void quarn_push(quarn_handle *handle);
void quarn_pop(quarn_handle *handle);
void quarn_reset(quarn_handle *handle);
void quarn_destroy(quarn_handle *handle);
int quarn_check_readiness(quarn_handle *handle);
uint32_t quarn_get_used_mem(quarn_handle *handle);

#ifdef __cplusplus
}
#endif

#endif
