// Memory pools: the underlying allocator first, the reserve when it
// fails; a caller that may sleep waits for an element to come back when
// both are empty, one that may not gets NULL.
#include "mem_internal.h"

#include <linux/kernel.h>
#include <linux/mempool.h>
#include <linux/slab.h>
#include <linux/mm.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

// mu guards the reserve (elements, curr_nr, min_nr) while the pool is in use; returned wakes a
// sleeper in mempool_alloc once mempool_free has put an element back. These members need their
// constructors run, so the struct is made with new and ended with delete, while the mempool_t
// around it is plain zeroed memory from kzalloc.
struct sim_mempool {
	std::mutex mu;
	std::condition_variable returned;
};

// Takes no lock, so nobody else may be using the pool. It copes with a half-filled reserve, which
// is why mempool_create can call it when an element allocation fails. The elements go first,
// because their free function still needs pool_data.
static void free_pool(mempool_t *pool)
{
	while (pool->curr_nr) {
		void *el = pool->elements[--pool->curr_nr];
		pool->free(el, pool->pool_data);
	}
	delete pool->sim;
	kfree(pool->elements);
	kfree(pool);
}

extern "C" mempool_t *mempool_create(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
				     void *pool_data)
{
	if (min_nr < 0 || !alloc_fn || !free_fn)
		return nullptr;
	mempool_t *pool = (mempool_t *)kzalloc(sizeof(*pool), GFP_KERNEL);
	if (!pool)
		return nullptr;
	// A reserve of zero still gets a one-slot array, so elements is a real block and not the
	// zero-size marker.
	pool->elements = (void **)kmalloc_array(min_nr ? min_nr : 1, sizeof(void *), GFP_KERNEL);
	if (!pool->elements) {
		kfree(pool);
		return nullptr;
	}
	pool->sim = new sim_mempool;
	pool->min_nr = min_nr;
	pool->pool_data = pool_data;
	pool->alloc = alloc_fn;
	pool->free = free_fn;
	// curr_nr starts at 0 because kzalloc cleared the struct. It is both the number of elements
	// held and the index of the next empty slot.
	while (pool->curr_nr < pool->min_nr) {
		void *el = pool->alloc(GFP_KERNEL, pool->pool_data);
		if (!el) {
			free_pool(pool);
			return nullptr;
		}
		pool->elements[pool->curr_nr++] = el;
	}
	return pool;
}

// Swaps in a new pointer array under the mutex, then tops the reserve up one element at a time. If
// topping up fails, the new min_nr stays in force with fewer elements held, and later mempool_free
// calls go on filling it.
extern "C" int mempool_resize(mempool_t *pool, int new_min_nr, gfp_t gfp_mask)
{
	if (new_min_nr <= 0)
		return -EINVAL;
	// Allocated before anything is changed, so a failure here leaves the pool as it was.
	void **els = (void **)kmalloc_array(new_min_nr, sizeof(void *), gfp_mask);
	if (!els)
		return -ENOMEM;
	{
		std::lock_guard<std::mutex> g(pool->sim->mu);
		while (pool->curr_nr > new_min_nr) {
			void *el = pool->elements[--pool->curr_nr];
			pool->free(el, pool->pool_data);
		}
		for (int i = 0; i < pool->curr_nr; i++)
			els[i] = pool->elements[i];
		kfree(pool->elements);
		pool->elements = els;
		pool->min_nr = new_min_nr;
	}
	while (true) {
		{
			std::lock_guard<std::mutex> g(pool->sim->mu);
			if (pool->curr_nr >= pool->min_nr)
				break;
		}
		void *el = pool->alloc(gfp_mask, pool->pool_data);
		if (!el)
			return -ENOMEM;
		// The allocation ran without the mutex, so a mempool_free may have filled the last slot
		// meanwhile. The count is checked again and a surplus element goes back to the allocator.
		std::lock_guard<std::mutex> g(pool->sim->mu);
		if (pool->curr_nr < pool->min_nr)
			pool->elements[pool->curr_nr++] = el;
		else
			pool->free(el, pool->pool_data);
	}
	return 0;
}

extern "C" void mempool_destroy(mempool_t *pool)
{
	if (!pool)
		return;
	// A full reserve is the sign that nothing borrowed is missing: with min_nr 4 and curr_nr 3 the
	// report says 1 of 4 is out. The memory lock covers just the report, since free_pool calls
	// kfree, which takes that lock itself.
	if (pool->curr_nr != pool->min_nr) {
		std::lock_guard<simmem::MemLock> g(simmem::lock());
		simmem::fault(simmem::F_BUSY_DESTROY, "mempool_destroy with %d of %d elements out",
			      pool->min_nr - pool->curr_nr, pool->min_nr);
	}
	free_pool(pool);
}

// Each round asks the allocator without holding mu, then looks in the reserve. With __GFP_WAIT the
// loop runs until it has an element, so such a caller does not see NULL.
extern "C" void *mempool_alloc(mempool_t *pool, gfp_t gfp_mask)
{
	simmem::alloc_might_sleep(gfp_mask);
	gfp_mask |= __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN;
	/* the first try neither waits nor does I/O */
	gfp_t gfp_temp = gfp_mask & ~(__GFP_WAIT | __GFP_IO);
	while (true) {
		void *el = pool->alloc(gfp_temp, pool->pool_data);
		if (el)
			return el;
		std::unique_lock<std::mutex> g(pool->sim->mu);
		if (pool->curr_nr)
			return pool->elements[--pool->curr_nr];
		// The cheap try and the reserve have both failed, so go round once more with the caller's
		// full flags. If the caller passed neither __GFP_WAIT nor __GFP_IO the masks are equal and
		// this retry is skipped.
		if (gfp_temp != gfp_mask) {
			gfp_temp = gfp_mask;
			continue;
		}
		if (!(gfp_mask & __GFP_WAIT))
			return nullptr;
		/* wait for an element to come back, then try the allocator again */
		pool->sim->returned.wait_for(g, std::chrono::milliseconds(5),
					     [pool] { return pool->curr_nr > 0; });
		if (pool->curr_nr)
			return pool->elements[--pool->curr_nr];
	}
}

// The reserve is refilled before anything goes back to the allocator. With min_nr 4 and curr_nr 3
// the element lands in slot 3 and one waiter is woken; the next one freed goes to pool->free,
// outside the mutex.
extern "C" void mempool_free(void *element, mempool_t *pool)
{
	if (!element)
		return;
	{
		std::lock_guard<std::mutex> g(pool->sim->mu);
		if (pool->curr_nr < pool->min_nr) {
			pool->elements[pool->curr_nr++] = element;
			pool->sim->returned.notify_one();
			return;
		}
	}
	pool->free(element, pool->pool_data);
}

extern "C" void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data)
{
	return kmem_cache_alloc((struct kmem_cache *)pool_data, gfp_mask);
}

extern "C" void mempool_free_slab(void *element, void *pool_data)
{
	kmem_cache_free((struct kmem_cache *)pool_data, element);
}

// pool_data is not a pointer here: it carries the byte size itself, packed by
// mempool_create_kmalloc_pool. The page variant carries the order in the same way.
extern "C" void *mempool_kmalloc(gfp_t gfp_mask, void *pool_data)
{
	return kmalloc((size_t)(uintptr_t)pool_data, gfp_mask);
}

extern "C" void mempool_kfree(void *element, void *pool_data)
{
	(void)pool_data;
	kfree(element);
}

extern "C" void *mempool_alloc_pages(gfp_t gfp_mask, void *pool_data)
{
	return alloc_pages(gfp_mask, (unsigned int)(uintptr_t)pool_data);
}

extern "C" void mempool_free_pages(void *element, void *pool_data)
{
	__free_pages((struct page *)element, (unsigned int)(uintptr_t)pool_data);
}

extern "C" mempool_t *mempool_create_slab_pool(int min_nr, struct kmem_cache *kc)
{
	return mempool_create(min_nr, mempool_alloc_slab, mempool_free_slab, kc);
}

extern "C" mempool_t *mempool_create_kmalloc_pool(int min_nr, size_t size)
{
	return mempool_create(min_nr, mempool_kmalloc, mempool_kfree, (void *)(uintptr_t)size);
}

extern "C" mempool_t *mempool_create_page_pool(int min_nr, int order)
{
	return mempool_create(min_nr, mempool_alloc_pages, mempool_free_pages, (void *)(uintptr_t)order);
}
