#pragma once
/* The page cache: superblocks and their inodes, a mapping's pages by
 * index, page locks and flags, page vectors, block-device pages. */
#include <linux/types.h>
#include <linux/list.h>
#include <linux/spinlock.h>
#include <linux/fs.h>
#include <linux/mm_types.h>
#include <linux/page-flags.h>
#include <asm/bitops.h>

#define I_NEW		(1 << 3)
#define I_WILL_FREE	(1 << 4)
#define I_FREEING	(1 << 5)

struct super_block {
	struct list_head s_list;	/* super_blocks */
	struct list_head s_inodes;	/* under inode_sb_list_lock */
	const char *s_id;
};

struct address_space {
	struct inode *host;
	unsigned long nrpages;
	void *sim;			/* the pages by index */
};

#define PAGEVEC_SIZE 14

struct pagevec {
	unsigned long nr;
	unsigned long cold;
	struct page *pages[PAGEVEC_SIZE];
};

#ifdef __cplusplus
extern "C" {
#endif
extern spinlock_t inode_sb_list_lock;
void iterate_supers(void (*f)(struct super_block *, void *), void *arg);
void __iget(struct inode *inode);
void iput(struct inode *inode);
/* up to nr_pages pages of mapping from index start on, in index order,
 * each with a reference; their number */
unsigned pagevec_lookup(struct pagevec *pvec, struct address_space *mapping, pgoff_t start, unsigned nr_pages);
void pagevec_release(struct pagevec *pvec);
int trylock_page(struct page *page);
void unlock_page(struct page *page);
/* drops the clean, unlocked, unmapped pages without private data in
 * [start, end]; their number */
unsigned long invalidate_mapping_pages(struct address_space *mapping, pgoff_t start, pgoff_t end);
/* pages in the page caches of all block devices */
long nr_blockdev_pages(void);
void drop_slab(void);
#ifdef __cplusplus
}
#endif

static inline void pagevec_init(struct pagevec *pvec, int cold)
{
	pvec->nr = 0;
	pvec->cold = (unsigned long)cold;
}
static inline unsigned pagevec_count(struct pagevec *pvec) { return (unsigned)pvec->nr; }
static inline int PageWriteback(struct page *page) { return test_bit(PG_writeback, &page->flags); }
static inline int page_has_private(struct page *page)
{
	return test_bit(PG_private, &page->flags) || test_bit(PG_private_2, &page->flags);
}
static inline int page_mapped(struct page *page) { return __atomic_load_n(&page->_mapcount, __ATOMIC_RELAXED) >= 0; }
