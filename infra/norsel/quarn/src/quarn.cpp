// libquarn: bump-pointer arena allocators.
//
// Records and allocations are aligned to the size of a pointer (4 bytes on
// the board), so the control block and block headers can sit directly in
// the caller's memory.
#include "quarn.h"

#include <stdlib.h>
#include <string.h>

#include "plat_assert.h"
#include "zelmot.h"

#define QUARN_TRACE_FATAL  0x0
#define QUARN_TRACE_ERR    0x300

static const uintptr_t QUARN_ALIGN = sizeof(void *);

static uint16_t g_quarn_trace_module_id;
static uint32_t g_quarn_trace_control;

#define quarn_trace(level, fmt, ...) \
	zelmot_wrapper(__atomic_load_n(&g_quarn_trace_module_id, __ATOMIC_RELAXED), \
		       (level), fmt, ##__VA_ARGS__)

static uintptr_t quarn_align_up(uintptr_t v)
{
	return (v + QUARN_ALIGN - 1) & ~(QUARN_ALIGN - 1);
}

static void quarn_check_handle(const quarn_handle *h)
{
	uint32_t magic = h ? h->magic : 0;

	if (h && magic == QUARN_MAGIC)
		return;
	quarn_trace(QUARN_TRACE_FATAL, " invalid handle(%p) magic: 0x%x", (const void *)h, magic);
	abort();
}

static void quarn_register_trace(void)
{
	uint16_t id = 0;
	uint32_t control = 0;

	zelmot_module_init_fn("quarn", &id, &control);
	__atomic_store_n(&g_quarn_trace_module_id, id, __ATOMIC_RELAXED);
	__atomic_store_n(&g_quarn_trace_control, control, __ATOMIC_RELAXED);
}

// Hand out length bytes from the block when they fit, else NULL. The test is
// written against the room left, so neither the rounding nor the pointer
// arithmetic can overflow.
static void *quarn_take(const quarn_handle *h, struct quarn_block *b, size_t length)
{
	size_t room = (size_t)(b->end - b->free);
	size_t size;
	char *p;

	if (length > room)
		return NULL;
	size = (size_t)quarn_align_up(length);
	if (size > room)
		return NULL;
	p = b->free;
	b->free += size;
	if (h->flags & QUARN_FLAG_ZERO)
		memset(p, 0, length);
	return p;
}

extern "C" quarn_handle *quarn_init(const char *name, uint32_t flags, void *ctx,
				    quarn_alloc_fn alloc_fn, quarn_free_fn free_fn,
				    uint32_t init_size, uint32_t grow_by)
{
	quarn_handle *h;
	struct quarn_block *first;
	uintptr_t raw, ctl;
	void *mem;

	quarn_register_trace();

	if (!name || !alloc_fn || !free_fn || init_size == 0) {
		quarn_trace(QUARN_TRACE_ERR, " invalid name, alloc_fn, free_fn, init_size");
		return NULL;
	}
	// A further block must at least hold its own (aligned) header.
	if ((flags & QUARN_FLAG_GROW) &&
	    (uintptr_t)grow_by < sizeof(struct quarn_block) + QUARN_ALIGN - 1) {
		quarn_trace(QUARN_TRACE_ERR, " quarn %s, invalid flag and grow_by", name);
		return NULL;
	}

	mem = alloc_fn(ctx, init_size);
	if (!mem) {
		quarn_trace(QUARN_TRACE_ERR, " quarn %s, failed to allocate 1st control block", name);
		return NULL;
	}
	raw = (uintptr_t)mem;
	ctl = quarn_align_up(raw);
	if (ctl - raw >= init_size ||
	    init_size - (ctl - raw) <= sizeof(quarn_handle) + sizeof(struct quarn_block)) {
		quarn_trace(QUARN_TRACE_ERR, " quarn %s, invalid init_size", name);
		free_fn(ctx, mem);
		return NULL;
	}

	h = (quarn_handle *)ctl;
	memset(h, 0, sizeof(*h));
	h->magic = QUARN_MAGIC;
	TAILQ_INIT(&h->blocks);
	strncpy(h->name, name, QUARN_NAME_LEN - 1);
	h->name[QUARN_NAME_LEN - 1] = '\0';
	h->flags = flags;
	h->init_size = init_size;
	h->grow_by = grow_by;
	h->alloc_fn = alloc_fn;
	h->free_fn = free_fn;
	h->ctx = ctx;
	h->depth = 0;

	first = (struct quarn_block *)(ctl + sizeof(quarn_handle));
	first->raw = mem;
	first->start = (char *)first + sizeof(struct quarn_block);
	first->free = first->start;
	first->end = (char *)mem + init_size;
	TAILQ_INSERT_TAIL(&h->blocks, first, list_entry);
	h->current = first;
	return h;
}

extern "C" void quarn_update(quarn_handle *h, void *ctx, quarn_alloc_fn alloc_fn,
			     quarn_free_fn free_fn)
{
	quarn_check_handle(h);
	if (!alloc_fn || !free_fn) {
		quarn_trace(QUARN_TRACE_ERR, " quarn %s, invalid alloc_fn, free_fn", h->name);
		return;
	}
	h->ctx = ctx;
	h->alloc_fn = alloc_fn;
	h->free_fn = free_fn;
}

extern "C" void *quarn_malloc(quarn_handle *h, size_t length)
{
	struct quarn_block *b, *next;
	uintptr_t hdr;
	void *mem, *p;

	quarn_check_handle(h);

	p = quarn_take(h, h->current, length);
	if (p)
		return p;
	if (!(h->flags & QUARN_FLAG_GROW))
		return NULL;

	// A block left behind by a pop is used again before growing.
	next = TAILQ_NEXT(h->current, list_entry);
	if (next) {
		h->current = next;
		next->free = next->start;
		return quarn_take(h, next, length);
	}

	mem = h->alloc_fn(h->ctx, h->grow_by);
	if (!mem) {
		quarn_trace(QUARN_TRACE_ERR, " quarn %s, failed to grow %zu bytes", h->name,
			    (size_t)h->grow_by);
		return NULL;
	}
	hdr = quarn_align_up((uintptr_t)mem);
	b = (struct quarn_block *)hdr;
	b->raw = mem;
	b->start = (char *)b + sizeof(struct quarn_block);
	b->free = b->start;
	b->end = (char *)mem + h->grow_by;
	TAILQ_INSERT_TAIL(&h->blocks, b, list_entry);
	h->current = b;
	return quarn_take(h, b, length);
}

extern "C" void quarn_free(quarn_handle *h, void *ptr)
{
	struct quarn_block *b;
	const char *p = (const char *)ptr;

	quarn_check_handle(h);
	// A zero-length allocation from a full block is the block's end: it
	// was handed out, so it is valid here too.
	TAILQ_FOREACH(b, &h->blocks, list_entry) {
		if ((uintptr_t)p >= (uintptr_t)b->start && (uintptr_t)p <= (uintptr_t)b->end)
			return;
	}
	quarn_trace(QUARN_TRACE_FATAL, " invalid ptr(%p) in quarn(%s)", ptr, h->name);
	abort();
}

extern "C" void quarn_push(quarn_handle *h)
{
	quarn_check_handle(h);
	if (h->depth >= QUARN_MAX_MARKS) {
		quarn_trace(QUARN_TRACE_ERR, " quarn(%s) push overflow %d", h->name, (int)h->depth);
		return;
	}
	h->marks[h->depth].block = h->current;
	h->marks[h->depth].free = h->current->free;
	h->depth++;
}

extern "C" void quarn_pop(quarn_handle *h)
{
	struct quarn_mark *m;

	quarn_check_handle(h);
	if (h->depth == 0) {
		quarn_trace(QUARN_TRACE_ERR, " quarn(%s) pop underflow", h->name);
		return;
	}
	h->depth--;
	m = &h->marks[h->depth];
	h->current = m->block;
	h->current->free = m->free;
}

extern "C" void quarn_reset(quarn_handle *h)
{
	struct quarn_block *first, *b;

	quarn_check_handle(h);
	first = TAILQ_FIRST(&h->blocks);
	if (first) {
		while ((b = TAILQ_NEXT(first, list_entry)) != NULL) {
			TAILQ_REMOVE(&h->blocks, b, list_entry);
			h->free_fn(h->ctx, b->raw);
		}
		first->free = first->start;
	}
	h->current = first;
	h->depth = 0;
}

extern "C" void quarn_destroy(quarn_handle *h)
{
	struct quarn_block *mem_block;
	quarn_free_fn free_fn;
	void *ctx, *raw;

	quarn_reset(h);
	mem_block = TAILQ_FIRST(&h->blocks);
	if (!(mem_block && !TAILQ_NEXT(mem_block, list_entry))) {
		plat_assert_fail("mem_block && !((mem_block)->list_entry.tqe_next)",
				 "infra/norsel/quarn/src/quarn", 157);
		abort();
	}
	// The control block lives in the first block: take what is needed
	// before handing it back.
	free_fn = h->free_fn;
	ctx = h->ctx;
	raw = mem_block->raw;
	h->magic = 0;
	free_fn(ctx, raw);
}

extern "C" int quarn_check_readiness(quarn_handle *h)
{
	struct quarn_block *first;

	quarn_check_handle(h);
	first = TAILQ_FIRST(&h->blocks);
	return first && h->current == first && first->free == first->start &&
	       h->depth == 0 && !TAILQ_NEXT(first, list_entry);
}

extern "C" uint32_t quarn_get_used_mem(quarn_handle *h)
{
	struct quarn_block *b;
	uint32_t used = 0;

	quarn_check_handle(h);
	// Blocks after current only hold bytes rolled back by a pop.
	TAILQ_FOREACH(b, &h->blocks, list_entry) {
		used += (uint32_t)(b->free - b->start);
		if (b == h->current)
			break;
	}
	return used;
}
