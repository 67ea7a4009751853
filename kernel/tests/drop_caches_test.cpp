// vm.drop_caches_count: the clean page cache a drop would free (KiB),
// counted without dropping; vm.drop_caches drops it.
#include <gtest/gtest.h>

#include <linux/pagemap.h>

#include <sim/pagecache.h>
#include <sim/vfs.h>

#include <string>
#include <vector>

extern "C" int drop_caches_sysctl_init(void);

namespace {

using sim::PageState;

class DropCachesCount : public testing::Test {
protected:
	void SetUp() override
	{
		if (!sim::exists("/proc/sys/vm/drop_caches_count"))
			ASSERT_EQ(drop_caches_sysctl_init(), 0);
		sim::pagecache_reset();
		sb_ = sim::sb_create("sda1");
	}
	void TearDown() override { sim::pagecache_reset(); }
	long count()
	{
		std::string s = sim::cat("/proc/sys/vm/drop_caches_count");
		EXPECT_FALSE(s.empty());
		return std::stol(s);
	}
	struct super_block *sb_;
};

TEST_F(DropCachesCount, CountsCleanPagesOnlyAndDropsNothing)
{
	/* one page of each state that keeps a page */
	std::vector<PageState> mixed;
	PageState clean{0};
	mixed.push_back(clean);
	PageState s;
	s = PageState{1}; s.locked = true; mixed.push_back(s);
	s = PageState{2}; s.dirty = true; mixed.push_back(s);
	s = PageState{3}; s.writeback = true; mixed.push_back(s);
	s = PageState{4}; s.priv = true; mixed.push_back(s);
	s = PageState{5}; s.priv2 = true; mixed.push_back(s);
	s = PageState{6}; s.mapped = true; mixed.push_back(s);
	s = PageState{7}; s.mapping = 1; mixed.push_back(s);
	s = PageState{8}; s.mapping = 2; mixed.push_back(s);
	mixed.push_back(PageState{9});
	struct inode *m = sim::sb_file(sb_, mixed);

	/* 30 clean pages with holes: more than a batch of 14 */
	std::vector<PageState> big;
	for (unsigned long i = 0; i < 45; i++)
		if (i % 3 != 1)
			big.push_back(PageState{i * 2});
	struct inode *b = sim::sb_file(sb_, big);
	ASSERT_EQ(sim::file_pages(b), 30u);

	/* inodes being made or freed, and one without pages */
	struct inode *fresh = sim::sb_file(sb_, { PageState{0}, PageState{1} }, I_NEW);
	sim::sb_file(sb_, { PageState{0} }, I_FREEING);
	sim::sb_file(sb_, { PageState{0} }, I_WILL_FREE);
	sim::sb_file(sb_, {});
	/* a second file system */
	struct super_block *other = sim::sb_create("sdb1");
	sim::sb_file(other, { PageState{3}, PageState{4}, PageState{5} });
	sim::set_blockdev_pages(5);

	long want = (2 + 30 + 3 + 5) * 4;
	EXPECT_EQ(count(), want);
	EXPECT_EQ(count(), want) << "steady";
	EXPECT_EQ(count() % 4, 0);
	/* nothing dropped, nothing left held or locked */
	EXPECT_EQ(sim::file_pages(m), 10u);
	EXPECT_EQ(sim::file_pages(b), 30u);
	EXPECT_EQ(sim::file_pages(fresh), 2u);
	EXPECT_EQ(sim::inode_refs(m), 1);
	EXPECT_EQ(sim::inode_refs(b), 1);
	EXPECT_EQ(sim::pages_in_use(m), 0u);
	EXPECT_EQ(sim::pages_in_use(b), 0u);
	struct pagevec pv;
	pagevec_init(&pv, 0);
	ASSERT_EQ(pagevec_lookup(&pv, m->i_mapping, 1, 1), 1u);
	EXPECT_TRUE(PageLocked(pv.pages[0])) << "a page locked by somebody else stays locked";
	pagevec_release(&pv);

	/* a drop frees what was counted; the count falls to what is left */
	EXPECT_EQ(sim::write_file("/proc/sys/vm/drop_caches", "1"), 1);
	EXPECT_EQ(sim::file_pages(b), 0u);
	EXPECT_EQ(sim::file_pages(m), 8u);
	EXPECT_EQ(sim::file_pages(fresh), 2u);
	long after = count();
	EXPECT_LT(after, want);
	EXPECT_EQ(after, 5 * 4) << "the block devices' pages";
}

TEST_F(DropCachesCount, EntryModes)
{
	sim::Stat st;
	ASSERT_EQ(sim::stat("/proc/sys/vm/drop_caches_count", &st), 0);
	EXPECT_EQ(st.mode, 0444u);
	ASSERT_EQ(sim::stat("/proc/sys/vm/drop_caches", &st), 0);
	EXPECT_EQ(st.mode, 0644u);
	EXPECT_EQ(count(), 0);
	EXPECT_LT(sim::write_file("/proc/sys/vm/drop_caches_count", "7"), 0);
}

} // namespace
