#pragma once
/* Cache maintenance. The board's DMA is cache coherent and the simulated
 * CPU has no caches, so these only mark the places that need them. */
struct page;

static inline void flush_dcache_range(unsigned long start, unsigned long stop) { (void)start; (void)stop; }
static inline void clean_dcache_range(unsigned long start, unsigned long stop) { (void)start; (void)stop; }
static inline void invalidate_dcache_range(unsigned long start, unsigned long stop) { (void)start; (void)stop; }
static inline void flush_icache_range(unsigned long start, unsigned long stop) { (void)start; (void)stop; }
static inline void flush_dcache_page(struct page *page) { (void)page; }
static inline void flush_cache_all(void) {}
static inline void flush_cache_vmap(unsigned long start, unsigned long end) { (void)start; (void)end; }
static inline void flush_cache_vunmap(unsigned long start, unsigned long end) { (void)start; (void)end; }
