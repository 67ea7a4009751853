// vm.drop_caches drops the clean page cache (and slab objects); the
// board's vm.drop_caches_count tells, in KiB, how much clean page cache a
// drop would free, without dropping anything.
#include <linux/kernel.h>
#include <linux/init.h>
#include <linux/fs.h>
#include <linux/pagemap.h>
#include <linux/sched.h>
#include <linux/sysctl.h>

extern "C" {
int sysctl_drop_caches;
int sysctl_drop_caches_count;
int drop_caches_sysctl_handler(struct ctl_table *table, int write, void __user *buffer, size_t *length,
			       loff_t *ppos);
int drop_caches_count_sysctl_handler(struct ctl_table *table, int write, void __user *buffer,
				     size_t *length, loff_t *ppos);
int drop_caches_sysctl_init(void);
}

/* The clean pages of a mapping that a drop would free: lockable without
 * waiting, still this mapping's, not dirty, not under writeback, not
 * mapped, without private data. */
static unsigned long count_mapping_pages(struct address_space *mapping)
{
	struct pagevec pvec;
	pgoff_t index = 0;
	unsigned long count = 0;
	unsigned i;

	pagevec_init(&pvec, 0);
	while (pagevec_lookup(&pvec, mapping, index, PAGEVEC_SIZE)) {
		for (i = 0; i < pagevec_count(&pvec); i++) {
			struct page *page = pvec.pages[i];

			index = page->index;
			if (!trylock_page(page))
				continue;
			if (page->mapping && !PageDirty(page) && !PageWriteback(page) && !page_mapped(page) &&
			    page->mapping == mapping && !page_has_private(page))
				count++;
			unlock_page(page);
		}
		pagevec_release(&pvec);
		cond_resched();
		index++;
	}
	return count;
}

/* arg NULL: drop the clean page cache of sb; else add its count to the
 * unsigned long that arg points at */
static void drop_pagecache_sb(struct super_block *sb, void *arg)
{
	unsigned long *count = (unsigned long *)arg;
	struct inode *inode, *toput_inode = NULL;

	spin_lock(&inode_sb_list_lock);
	list_for_each_entry(inode, &sb->s_inodes, i_sb_list) {
		spin_lock(&inode->i_lock);
		if ((inode->i_state & (I_FREEING | I_WILL_FREE | I_NEW)) || inode->i_mapping->nrpages == 0) {
			spin_unlock(&inode->i_lock);
			continue;
		}
		__iget(inode);
		spin_unlock(&inode->i_lock);
		spin_unlock(&inode_sb_list_lock);
		if (count)
			*count += count_mapping_pages(inode->i_mapping);
		else
			invalidate_mapping_pages(inode->i_mapping, 0, -1);
		iput(toput_inode);
		toput_inode = inode;
		spin_lock(&inode_sb_list_lock);
	}
	spin_unlock(&inode_sb_list_lock);
	iput(toput_inode);
}

int drop_caches_sysctl_handler(struct ctl_table *table, int write, void __user *buffer, size_t *length,
			       loff_t *ppos)
{
	int ret;

	ret = proc_dointvec_minmax(table, write, buffer, length, ppos);
	if (ret)
		return ret;
	if (write) {
		if (sysctl_drop_caches & 1)
			iterate_supers(drop_pagecache_sb, NULL);
		if (sysctl_drop_caches & 2)
			drop_slab();
	}
	return 0;
}

int drop_caches_count_sysctl_handler(struct ctl_table *table, int write, void __user *buffer,
				     size_t *length, loff_t *ppos)
{
	unsigned long count = (unsigned long)nr_blockdev_pages();

	iterate_supers(drop_pagecache_sb, &count);
	sysctl_drop_caches_count = (int)(count * 4);
	return proc_dointvec(table, write, buffer, length, ppos);
}

static int one = 1;
static int three = 3;

/* The vm entries, drop_caches_count right after drop_caches. */
static struct ctl_table drop_caches_vm_table[] = {
	{
		.procname	= "drop_caches",
		.data		= &sysctl_drop_caches,
		.maxlen		= sizeof(int),
		.mode		= 0644,
		.proc_handler	= drop_caches_sysctl_handler,
		.extra1		= &one,
		.extra2		= &three,
	},
	{
		.procname	= "drop_caches_count",
		.data		= &sysctl_drop_caches_count,
		.maxlen		= sizeof(int),
		.mode		= 0444,
		.proc_handler	= drop_caches_count_sysctl_handler,
	},
	{}
};

int drop_caches_sysctl_init(void)
{
	return register_sysctl("vm", drop_caches_vm_table) ? 0 : -ENOMEM;
}
core_initcall(drop_caches_sysctl_init);
