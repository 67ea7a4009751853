#pragma once
/* Test-side page cache: superblocks with files whose pages are in chosen
 * states, and the block devices' page count. C++. */
#include <linux/types.h>

#include <vector>

struct super_block;
struct inode;

namespace sim {

struct PageState {
	unsigned long index;
	bool locked = false;
	bool dirty = false;
	bool writeback = false;
	bool priv = false;       /* PG_private */
	bool priv2 = false;      /* PG_private_2 */
	bool mapped = false;     /* mapped into a process */
	int mapping = 0;         /* 0 its file's, 1 none (truncated), 2 another file's */
};

/* A superblock on the list iterate_supers walks. */
struct super_block *sb_create(const char *id);
/* A file of sb with these pages; i_state I_NEW, I_FREEING, ... */
struct inode *sb_file(struct super_block *sb, const std::vector<PageState> &pages,
		      unsigned long i_state = 0);
unsigned long file_pages(struct inode *inode);
int inode_refs(struct inode *inode);
/* pages that are referenced by somebody besides the cache */
unsigned long pages_in_use(struct inode *inode);
void set_blockdev_pages(long n);
/* forgets every superblock made by a test */
void pagecache_reset();

} // namespace sim
