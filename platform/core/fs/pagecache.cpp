// The page cache of the stand-in: superblocks and their inode lists,
// mappings with pages by index, page locks, page vectors, invalidation of
// clean pages, the block devices' page count, the slab shrink (nothing).
#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include <linux/kernel.h>
#include <linux/sched.h>
#include <linux/pagemap.h>
#include <sim/pagecache.h>

extern "C" {
// Keeps superblocks, inodes and pages in host containers so that code which walks the cache can
// run against them. sb_create and sb_file build the state. A walker then goes from iterate_supers
// to a superblock's s_inodes, and from an inode's mapping to its pages through pagevec_lookup or
// invalidate_mapping_pages, which both hold the host inode's i_lock. inode_sb_list_lock covers
// adding to an inode list, and sb_mu covers the superblock list and the two vectors that
// pagecache_reset frees from.
spinlock_t inode_sb_list_lock = __SPIN_LOCK_UNLOCKED(inode_sb_list_lock);
}

namespace {

struct SimMapping {
	// Ordered by index, so lower_bound finds the first page at or after a start index even when
	// there are holes.
	std::map<pgoff_t, struct page *> pages;
};

std::mutex sb_mu; /* the list of superblocks */
LIST_HEAD(super_blocks);
std::atomic<long> blockdev_pages{0};
std::vector<struct super_block *> made;
std::vector<struct inode *> inodes;
// Only its address matters: a page pointing here fails the page->mapping test in
// invalidate_mapping_pages.
struct address_space foreign = { nullptr, 0, nullptr };

SimMapping *map_of(struct address_space *m) { return static_cast<SimMapping *>(m->sim); }

} // namespace

extern "C" void iterate_supers(void (*f)(struct super_block *, void *), void *arg)
{
	// The callback runs on a copy with sb_mu released; sb_mu is not recursive, so a callback that
	// calls sb_create would otherwise deadlock.
	std::vector<struct super_block *> v;
	{
		std::lock_guard<std::mutex> g(sb_mu);
		struct super_block *sb;
		list_for_each_entry(sb, &super_blocks, s_list)
			v.push_back(sb);
	}
	for (auto *sb : v)
		f(sb, arg);
}

extern "C" void __iget(struct inode *inode) { atomic_inc(&inode->i_count); }

extern "C" void iput(struct inode *inode)
{
	if (inode)
		atomic_dec(&inode->i_count);
}

// Holes are skipped: with pages 0, 3 and 7, start 1 and nr_pages 2, the vector gets 3 and 7 and
// the result is 2.
extern "C" unsigned pagevec_lookup(struct pagevec *pvec, struct address_space *mapping, pgoff_t start,
				   unsigned nr_pages)
{
	SimMapping *sm = map_of(mapping);
	pvec->nr = 0;
	spin_lock(&mapping->host->i_lock);
	for (auto it = sm->pages.lower_bound(start); it != sm->pages.end() && pvec->nr < nr_pages &&
						     pvec->nr < PAGEVEC_SIZE; ++it) {
		// Taken under i_lock and given back by pagevec_release; until then pages_in_use counts the
		// page.
		__atomic_add_fetch(&it->second->_count, 1, __ATOMIC_RELAXED);
		pvec->pages[pvec->nr++] = it->second;
	}
	spin_unlock(&mapping->host->i_lock);
	return (unsigned)pvec->nr;
}

extern "C" void pagevec_release(struct pagevec *pvec)
{
	for (unsigned long i = 0; i < pvec->nr; i++)
		__atomic_sub_fetch(&pvec->pages[i]->_count, 1, __ATOMIC_RELAXED);
	// Emptying the vector makes a second release drop nothing.
	pvec->nr = 0;
}

// Returns 1 when the bit was clear and the caller now holds the lock, 0 when it was already set.
extern "C" int trylock_page(struct page *page)
{
	return !test_and_set_bit(PG_locked, &page->flags);
}

extern "C" void unlock_page(struct page *page) { clear_bit(PG_locked, &page->flags); }

extern "C" unsigned long invalidate_mapping_pages(struct address_space *mapping, pgoff_t start, pgoff_t end)
{
	SimMapping *sm = map_of(mapping);
	unsigned long n = 0;
	spin_lock(&mapping->host->i_lock);
	// end is inclusive, unlike a count or a past-the-end index.
	for (auto it = sm->pages.lower_bound(start); it != sm->pages.end() && it->first <= end;) {
		struct page *page = it->second;
		if (PageLocked(page) || PageDirty(page) || PageWriteback(page) || page_mapped(page) ||
		    page_has_private(page) || page->mapping != mapping) {
			++it;
			continue;
		}
		// erase hands back the next position, so the walk stays valid after the page is deleted.
		it = sm->pages.erase(it);
		mapping->nrpages--;
		delete page;
		n++;
	}
	spin_unlock(&mapping->host->i_lock);
	return n;
}

extern "C" long nr_blockdev_pages(void) { return blockdev_pages.load(); }

extern "C" void drop_slab(void) {}

namespace sim {

struct super_block *sb_create(const char *id)
{
	auto *sb = new super_block();
	sb->s_id = id;
	INIT_LIST_HEAD(&sb->s_inodes);
	std::lock_guard<std::mutex> g(sb_mu);
	list_add_tail(&sb->s_list, &super_blocks);
	made.push_back(sb);
	return sb;
}

struct inode *sb_file(struct super_block *sb, const std::vector<PageState> &pages, unsigned long i_state)
{
	auto *inode = new struct inode();
	auto *mapping = new address_space();
	mapping->host = inode;
	mapping->sim = new SimMapping;
	inode->i_mapping = mapping;
	inode->i_sb = sb;
	inode->i_state = i_state;
	atomic_set(&inode->i_count, 1);
	spin_lock_init(&inode->i_lock);
	for (auto &ps : pages) {
		auto *page = new struct page();
		// The cache's own reference, the baseline that pages_in_use compares with.
		page->_count = 1;
		// _mapcount starts at -1 as in the kernel, so 0 means mapped once.
		page->_mapcount = ps.mapped ? 0 : -1;
		page->index = ps.index;
		// 0 gives the file's own mapping, 2 the foreign one, and other values no mapping.
		page->mapping = ps.mapping == 0 ? (void *)mapping : ps.mapping == 2 ? (void *)&foreign : nullptr;
		if (ps.locked)
			set_bit(PG_locked, &page->flags);
		if (ps.dirty)
			set_bit(PG_dirty, &page->flags);
		if (ps.writeback)
			set_bit(PG_writeback, &page->flags);
		if (ps.priv)
			set_bit(PG_private, &page->flags);
		if (ps.priv2)
			set_bit(PG_private_2, &page->flags);
		map_of(mapping)->pages[ps.index] = page;
		mapping->nrpages++;
	}
	spin_lock(&inode_sb_list_lock);
	list_add_tail(&inode->i_sb_list, &sb->s_inodes);
	spin_unlock(&inode_sb_list_lock);
	std::lock_guard<std::mutex> g(sb_mu);
	inodes.push_back(inode);
	return inode;
}

unsigned long file_pages(struct inode *inode) { return inode->i_mapping->nrpages; }

int inode_refs(struct inode *inode) { return atomic_read(&inode->i_count); }

unsigned long pages_in_use(struct inode *inode)
{
	unsigned long n = 0;
	for (auto &kv : map_of(inode->i_mapping)->pages)
		n += kv.second->_count != 1;
	return n;
}

void set_blockdev_pages(long n) { blockdev_pages = n; }

void pagecache_reset()
{
	std::lock_guard<std::mutex> g(sb_mu);
	// Pages, map, mapping and inode go in this order because each is reached through the next.
	for (auto *inode : inodes) {
		for (auto &kv : map_of(inode->i_mapping)->pages)
			delete kv.second;
		delete map_of(inode->i_mapping);
		delete inode->i_mapping;
		delete inode;
	}
	inodes.clear();
	for (auto *sb : made) {
		// Unlinked before the delete, so super_blocks does not keep a link into freed memory.
		list_del(&sb->s_list);
		delete sb;
	}
	made.clear();
	blockdev_pages = 0;
}

} // namespace sim
