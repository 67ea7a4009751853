// User memory: copies to and from a process's 32-bit address space, and
// what drivers map into it (kernel pages, device registers, fault
// handlers, special mappings).
#include <gtest/gtest.h>
#include <linux/kernel.h>
#include <linux/mm.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>
#include <linux/uaccess.h>
#include <linux/irqflags.h>
#include <asm/byteorder.h>
#include <sim/hooks.h>
#include <sim/kernel.h>
#include <sim/mem.h>
#include <sim/mmio.h>
#include <sim/user.h>

#include <sys/mman.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

// Turns a 32-bit process address into a __user pointer. T sets the access size for get_user and
// put_user; the default void suits the plain copies.
template <typename T = void> T __user *uptr(uint32_t a)
{
	return (T __user *)(uintptr_t)a;
}

/* Plays one process with an address space of its own. */
class User : public ::testing::Test {
protected:
	// The page count is read before the address space exists, so TearDown can compare against a
	// state without it. UseMm then makes the new space the current one.
	void SetUp() override
	{
		user_pages_ = sim::mem_stats().user_pages;
		mm = sim_mm_create();
		use_ = std::make_unique<sim::UseMm>(mm);
	}
	// The order matters: use_ must let go of the address space before it is destroyed. Afterwards
	// the page count has to be back at the value from SetUp, so a test that leaks user pages fails
	// here.
	void TearDown() override
	{
		use_.reset();
		sim_mm_destroy(mm);
		EXPECT_EQ(sim::mem_stats().user_pages, user_pages_) << "the address space kept pages";
	}
	/* a shared mapping made by a driver's mmap */
	uint32_t map(size_t len, const std::function<int(vm_area_struct *)> &fn, int prot = PROT_READ | PROT_WRITE)
	{
		long a = sim::user_mmap(mm, 0, len, sim::mmap_vm_flags(prot, MAP_SHARED), 0, nullptr, fn);
		EXPECT_GT(a, 0);
		// A failure, reported as a negative error code, becomes 0, so callers need only check for
		// a nonzero address.
		return a > 0 ? (uint32_t)a : 0;
	}

	struct mm_struct *mm = nullptr;

private:
	// Held by pointer so that TearDown can end the use at a chosen moment, ahead of
	// sim_mm_destroy.
	std::unique_ptr<sim::UseMm> use_;
	unsigned long user_pages_ = 0;
};

} // namespace

TEST_F(User, CopyFromUserStopsExactlyAtAHole)
{
	uint32_t a = sim::user_map(2 * PAGE_SIZE);
	ASSERT_NE(a, 0u);
	std::vector<u8> pattern(PAGE_SIZE);
	// The values repeat only every 256 bytes, so a copy taken from a slightly wrong offset would
	// not match.
	for (size_t i = 0; i < pattern.size(); i++)
		pattern[i] = (u8)(i * 7 + 1);
	ASSERT_TRUE(sim::user_write(a, pattern.data(), pattern.size()));
	// Mapping two pages and removing the second makes sure that the hole starts right behind the
	// first.
	ASSERT_EQ(sim::user_unmap(a + PAGE_SIZE, PAGE_SIZE), 0);

	u8 k[100];
	memset(k, 0xEE, sizeof(k));
	// The result is the number of bytes not copied: 40 lie before the hole, so 60 of the 100 are
	// left.
	EXPECT_EQ(copy_from_user(k, uptr(a + PAGE_SIZE - 40), sizeof(k)), 60u);
	EXPECT_EQ(memcmp(k, pattern.data() + PAGE_SIZE - 40, 40), 0);
	for (size_t i = 40; i < sizeof(k); i++)
		ASSERT_EQ(k[i], 0) << "the uncopied rest is zeroed, at " << i;

	// Starting in the hole copies nothing and returns the full length, while a range wholly inside
	// the page returns 0.
	EXPECT_EQ(copy_from_user(k, uptr(a + PAGE_SIZE), 10), 10u);
	EXPECT_EQ(copy_from_user(k, uptr(a), 100), 0u);
	EXPECT_EQ(memcmp(k, pattern.data(), 100), 0);
	/* a range that runs past the user limit */
	EXPECT_EQ(copy_from_user(k, uptr(0xBFFFFFF0u), 32), 32u);
}

TEST_F(User, CopyToUserStopsAtReadOnlyMemory)
{
	uint32_t a = sim::user_map(2 * PAGE_SIZE);
	ASSERT_EQ(sim::user_protect(a + PAGE_SIZE, PAGE_SIZE, PROT_READ), 0);
	const char src[30] = "0123456789abcdefghijklmnopqrs";
	// Only 10 bytes fit before the read-only page, so 20 of the 30 remain uncopied.
	EXPECT_EQ(copy_to_user(uptr(a + PAGE_SIZE - 10), src, 30), 20u);
	EXPECT_EQ(sim::user_bytes(a + PAGE_SIZE - 10, 10), std::vector<u8>(src, src + 10));
	// The protected page must still hold the zeros it was mapped with.
	EXPECT_EQ(sim::user_bytes(a + PAGE_SIZE, 20), std::vector<u8>(20, 0));
	EXPECT_EQ(put_user(1u, uptr<u32>(a + PAGE_SIZE)), -EFAULT);
	// clear_user counts in the same way: it clears 8 bytes, then stops at the read-only page with
	// 8 left.
	EXPECT_EQ(clear_user(uptr(a + PAGE_SIZE - 8), 16), 8u);
	EXPECT_EQ(sim::user_bytes(a + PAGE_SIZE - 8, 8), std::vector<u8>(8, 0));
	EXPECT_EQ(sim::user_protect(a, 3 * PAGE_SIZE, PROT_READ), -ENOMEM); /* runs into a hole */
}

TEST_F(User, GetAndPutUserAreSizedByThePointer)
{
	uint32_t a = sim::user_map(PAGE_SIZE);
	EXPECT_EQ(put_user((u8)0xAB, uptr<u8>(a)), 0);
	EXPECT_EQ(put_user((u16)0x1234, uptr<u16>(a + 2)), 0);
	EXPECT_EQ(put_user(0xCAFEBABEu, uptr<u32>(a + 4)), 0);
	EXPECT_EQ(__put_user(0x1122334455667788ull, uptr<u64>(a + 8)), 0);
	u64 v64 = 0x1122334455667788ull;
	// The value is stored in the host's byte order, so the expected bytes are taken from a local
	// variable rather than written out.
	EXPECT_EQ(sim::user_bytes(a + 8, 8), std::vector<u8>((u8 *)&v64, (u8 *)&v64 + 8));
	u32 raw;
	ASSERT_TRUE(sim::user_read32(a + 4, &raw));
	EXPECT_EQ(raw, 0xCAFEBABEu);

	u8 b;
	u16 h;
	u32 w;
	u64 d;
	EXPECT_EQ(get_user(b, uptr<const u8>(a)), 0);
	EXPECT_EQ(get_user(h, uptr<u16>(a + 2)), 0);
	// Qualifiers on the pointed-to type must not get in the way of the load; only its size
	// matters.
	EXPECT_EQ(get_user(w, uptr<const volatile u32>(a + 4)), 0);
	EXPECT_EQ(__get_user(d, uptr<u64>(a + 8)), 0);
	EXPECT_EQ(b, 0xAB);
	EXPECT_EQ(h, 0x1234);
	EXPECT_EQ(w, 0xCAFEBABEu);
	EXPECT_EQ(d, 0x1122334455667788ull);
	int i = 7; /* a wider target takes the value */
	EXPECT_EQ(get_user(i, uptr<u8>(a)), 0);
	EXPECT_EQ(i, 0xAB);

	// w gets a nonzero value first, so the check after the failed read shows that get_user sets
	// its target to 0 on a fault.
	w = 5;
	EXPECT_EQ(get_user(w, uptr<u32>(a + 16 * PAGE_SIZE)), -EFAULT);
	EXPECT_EQ(w, 0u);
	EXPECT_EQ(get_user(w, uptr<u32>(0xC0000000u)), -EFAULT);
	EXPECT_EQ(put_user(w, uptr<u32>(0)), -EFAULT);

	/* user copies may sleep (fault a page in); the _inatomic forms do not */
	sim::faults_clear();
	unsigned long flags;
	// Disabling interrupts creates a context that must not sleep. The plain get_user below still
	// succeeds there but is recorded as one fault.
	local_irq_save(flags);
	EXPECT_EQ(__copy_from_user_inatomic(&w, uptr(a + 4), 4), 0u);
	EXPECT_EQ(sim::faults().might_sleep, 0);
	EXPECT_EQ(get_user(w, uptr<u32>(a + 4)), 0);
	local_irq_restore(flags);
	EXPECT_EQ(sim::faults().might_sleep, 1);
	sim::faults_clear();
}

// The limit is 0xC0000000 and a range may end exactly there: 0xBFFFFFFF with size 1 passes, with
// size 2 it does not. A start at the limit fails even for size 0, and a size of ~0UL must not slip
// through by overflowing the sum.
TEST(AccessOk, TheUserLimit)
{
	struct {
		unsigned long addr, size;
		bool ok;
	} cases[] = {
		{ 0, 0, true },
		{ 0x10000000, 0x1000, true },
		{ 0xBFFFFFFF, 1, true },
		{ 0xBFFFFFFF, 2, false },
		{ 0xBFFFF000, 0x1000, true },
		{ 0xBFFFF000, 0x1001, false },
		{ 0xC0000000, 0, false },
		{ 0x10000000, ~0UL, false },
	};
	for (auto &c : cases)
		EXPECT_EQ(access_ok(VERIFY_WRITE, c.addr, c.size) != 0, c.ok) << std::hex << c.addr << " " << c.size;

	/* under KERNEL_DS the "user" pointers are kernel pointers */
	mm_segment_t old = get_fs();
	set_fs(KERNEL_DS);
	char src[8] = "kernel", dst[8] = {};
	EXPECT_TRUE(access_ok(VERIFY_READ, src, sizeof(src)));
	EXPECT_EQ(copy_from_user(dst, (const void __user *)src, sizeof(src)), 0u);
	EXPECT_STREQ(dst, "kernel");
	u32 v = 9, got = 0;
	EXPECT_EQ(get_user(got, (u32 __user *)&v), 0);
	EXPECT_EQ(got, 9u);
	// The old limit must come back, or later accesses would go on taking kernel pointers for user
	// pointers.
	set_fs(old);
	EXPECT_TRUE(segment_eq(get_fs(), USER_DS));
}

TEST_F(User, StringsFromUser)
{
	uint32_t s = sim::user_string("hello");
	char buf[16];
	memset(buf, 'Z', sizeof(buf));
	// The result is the length without the terminator, though the terminator is copied as well.
	EXPECT_EQ(strncpy_from_user(buf, uptr<const char>(s), sizeof(buf)), 5);
	EXPECT_STREQ(buf, "hello");
	memset(buf, 'Z', sizeof(buf));
	// With a limit of 3 the copy ends before the terminator; the fourth byte keeps its 'Z', so
	// nothing was written past the limit.
	EXPECT_EQ(strncpy_from_user(buf, uptr<const char>(s), 3), 3);
	EXPECT_EQ(memcmp(buf, "helZ", 4), 0); /* not terminated */
	// strnlen_user counts the terminator, giving 6 for "hello". If the limit comes first, the
	// result is larger than the limit: 4 for a limit of 3.
	EXPECT_EQ(strnlen_user(uptr<const char>(s), 100), 6);
	EXPECT_EQ(strnlen_user(uptr<const char>(s), 3), 4);

	/* a string that runs into a hole */
	uint32_t a = sim::user_map(2 * PAGE_SIZE);
	sim::user_unmap(a + PAGE_SIZE, PAGE_SIZE);
	ASSERT_TRUE(sim::user_write(a + PAGE_SIZE - 4, "abcd", 4));
	// The four letters end right at the hole with no terminator, so reading on faults. With a
	// limit of 4 the copy stops in time and succeeds.
	EXPECT_EQ(strncpy_from_user(buf, uptr<const char>(a + PAGE_SIZE - 4), sizeof(buf)), -EFAULT);
	EXPECT_EQ(strncpy_from_user(buf, uptr<const char>(a + PAGE_SIZE - 4), 4), 4);
	// strnlen_user reports a fault as 0, which cannot be a real length because the terminator
	// counts.
	EXPECT_EQ(strnlen_user(uptr<const char>(a + PAGE_SIZE - 4), 100), 0);
	EXPECT_EQ(strncpy_from_user(buf, uptr<const char>(0xC0000000u), 4), -EFAULT);
}

TEST(UserNoMm, AKernelThreadHasNoUserMemory)
{
	// With no address space in use, copies leave everything uncopied, single reads fail and still
	// zero their target, and nothing can be mapped.
	sim::UseMm none(nullptr);
	char k[8];
	EXPECT_EQ(copy_from_user(k, uptr(0x40000000u), sizeof(k)), sizeof(k));
	u32 v = 1;
	EXPECT_EQ(get_user(v, uptr<u32>(0x40000000u)), -EFAULT);
	EXPECT_EQ(v, 0u);
	EXPECT_EQ(sim::user_map(PAGE_SIZE), 0u);
}

TEST_F(User, RemappedKernelPageIsSharedWithTheProcess)
{
	struct page *pg = alloc_page(GFP_KERNEL | __GFP_ZERO);
	u32 *kva = (u32 *)page_address(pg);
	kva[1] = 0x600DF00D;
	// The lambda acts as the driver's mmap handler and maps the frame itself, not a copy, so
	// writes on either side show up on the other.
	uint32_t a = map(PAGE_SIZE, [&](vm_area_struct *vma) {
		return remap_pfn_range(vma, vma->vm_start, page_to_pfn(pg), PAGE_SIZE, vma->vm_page_prot);
	});
	ASSERT_NE(a, 0u);
	u32 v;
	ASSERT_TRUE(sim::user_read32(a + 4, &v));
	EXPECT_EQ(v, 0x600DF00Du);
	ASSERT_TRUE(sim::user_write32(a + 8, 0x12345678));
	EXPECT_EQ(kva[2], 0x12345678u);
	u32 k[3];
	EXPECT_EQ(copy_from_user(k, uptr(a), sizeof(k)), 0u);
	EXPECT_EQ(k[1], 0x600DF00Du);

	vm_area_struct *vma = sim::user_find_vma(a);
	ASSERT_NE(vma, nullptr);
	// The handler set none of these flags; remap_pfn_range marks the area as a raw frame mapping.
	EXPECT_EQ(vma->vm_flags & (VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP),
		  VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP);
	sim::UserPte pte = sim::user_pte(a);
	EXPECT_TRUE(pte.present);
	EXPECT_TRUE(pte.ram);
	EXPECT_EQ(pte.phys, page_to_phys(pg));

	/* a driver whose mmap fails leaves nothing mapped */
	size_t areas = sim::user_vmas().size();
	EXPECT_EQ(sim::user_mmap(mm, 0, PAGE_SIZE, VM_READ | VM_SHARED, 0, nullptr,
				 [](vm_area_struct *) { return -EAGAIN; }),
		  -EAGAIN);
	sim::FailAllocScope scope;
	// Makes the first page table allocation fail, so the mapping breaks inside remap_pfn_range;
	// the half-made area must then be removed, leaving the count of areas unchanged.
	sim::fail_alloc_nth(1, sim::ALLOC_PGTABLE);
	EXPECT_EQ(sim::user_mmap(mm, 0, PAGE_SIZE, VM_READ | VM_SHARED, 0, nullptr,
				 [&](vm_area_struct *vma) {
					 return remap_pfn_range(vma, vma->vm_start, page_to_pfn(pg), PAGE_SIZE,
								vma->vm_page_prot);
				 }),
		  -ENOMEM);
	EXPECT_EQ(sim::user_vmas().size(), areas);

	// The process mapping goes first, so that nothing refers to the page any more when it is
	// freed.
	EXPECT_EQ(sim::user_unmap(a, PAGE_SIZE), 0);
	EXPECT_FALSE(sim::user_read32(a + 4, &v));
	__free_page(pg);
}

TEST_F(User, MappedDeviceRegistersAreReadFromTheModel)
{
	constexpr uint64_t BAR = 0xE8000000ull;
	// The model keeps registers in big-endian order, while set32 and get32 deal in plain numbers.
	sim::MemoryModel bar(2 * PAGE_SIZE, sim::Endian::Big);
	bar.set32(0x10, 0xDEADBEEF);
	ASSERT_EQ(sim::mmio_register(BAR, 2 * PAGE_SIZE, &bar), 0);
	uint32_t a = map(2 * PAGE_SIZE, [&](vm_area_struct *vma) {
		// Sets the no-cache and guarded bits that the page table entry is checked for at the end.
		vma->vm_page_prot = pgprot_noncached(vma->vm_page_prot);
		// The call takes a page frame number, so the physical address is shifted down by
		// PAGE_SHIFT.
		return io_remap_pfn_range(vma, vma->vm_start, BAR >> PAGE_SHIFT, 2 * PAGE_SIZE, vma->vm_page_prot);
	});
	sim::mmio_log_clear();
	u32 v;
	ASSERT_TRUE(sim::user_read32(a + 0x10, &v));
	EXPECT_EQ(be32_to_cpu(v), 0xDEADBEEFu); /* the process's own load of a big-endian register */
	std::vector<sim::MmioAccess> log = sim::mmio_log();
	ASSERT_EQ(log.size(), 1u);
	EXPECT_EQ(log[0].phys, BAR + 0x10);
	EXPECT_EQ(log[0].width, 4u);
	EXPECT_TRUE(log[0].user);
	EXPECT_FALSE(log[0].write);
	// The log holds the register's value as a number, whereas the process's own load returned raw
	// bytes that needed be32_to_cpu.
	EXPECT_EQ(log[0].value, 0xDEADBEEFu);

	ASSERT_TRUE(sim::user_write32(a + PAGE_SIZE + 0x20, cpu_to_be32(0x01020304)));
	EXPECT_EQ(bar.get32(PAGE_SIZE + 0x20), 0x01020304u);
	EXPECT_EQ(sim::user_bytes(a + 0x10, 4), (std::vector<u8>{ 0xDE, 0xAD, 0xBE, 0xEF }));

	// The second page must point one page further into the device, and ram is false because no
	// kernel page stands behind it.
	sim::UserPte pte = sim::user_pte(a + PAGE_SIZE);
	EXPECT_TRUE(pte.present);
	EXPECT_FALSE(pte.ram);
	EXPECT_EQ(pte.phys, BAR + PAGE_SIZE);
	EXPECT_EQ(pte.prot & (_PAGE_NO_CACHE | _PAGE_GUARDED), _PAGE_NO_CACHE | _PAGE_GUARDED);
	// bar is a local object, so its registration must end before the test returns.
	sim::mmio_unregister(&bar);
}

namespace {

// Reached from the handlers through vm_private_data. It counts their calls and owns one reference
// to each of the four pages.
struct faulting_area {
	struct page *pages[4];
	int faults, opens, closes;
	pgoff_t last_pgoff;
};

// Picks the page by its offset within the mapping. Offsets from 4 up have no page and end in
// SIGBUS, which the test provokes by mapping five pages.
int area_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	auto *fa = (faulting_area *)vma->vm_private_data;
	fa->faults++;
	fa->last_pgoff = vmf->pgoff;
	if (vmf->pgoff >= 4)
		return VM_FAULT_SIGBUS;
	// The mapping needs a reference of its own. Without it, unmapping would drop the one taken by
	// alloc_page, and the test's later free would be one too many.
	get_page(fa->pages[vmf->pgoff]);
	vmf->page = fa->pages[vmf->pgoff];
	return 0;
}

void area_open(struct vm_area_struct *vma) { ((faulting_area *)vma->vm_private_data)->opens++; }
void area_close(struct vm_area_struct *vma) { ((faulting_area *)vma->vm_private_data)->closes++; }

const struct vm_operations_struct area_ops = { area_open, area_close, area_fault, nullptr, nullptr };

} // namespace

TEST_F(User, FaultHandlerFillsTheAreaOnDemand)
{
	faulting_area fa = {};
	for (int i = 0; i < 4; i++) {
		fa.pages[i] = alloc_page(GFP_KERNEL);
		memset(page_address(fa.pages[i]), 'a' + i, PAGE_SIZE);
	}
	long a = sim::user_mmap(mm, 0, 5 * PAGE_SIZE, sim::mmap_vm_flags(PROT_READ, MAP_SHARED), 0, nullptr,
				[&](vm_area_struct *vma) {
					vma->vm_ops = &area_ops;
					vma->vm_private_data = &fa;
					return 0;
				});
	ASSERT_GT(a, 0);
	// The address lies in the third page, so the handler sees offset 2 and supplies the page
	// filled with 'a' + 2, which is 'c'.
	EXPECT_EQ(sim::user_bytes((uint32_t)a + 2 * PAGE_SIZE + 7, 1), std::vector<u8>{ 'c' });
	EXPECT_EQ(fa.faults, 1);
	EXPECT_EQ(fa.last_pgoff, 2u);
	// The page is already mapped by now, so a second access must not call the handler again.
	EXPECT_EQ(sim::user_bytes((uint32_t)a + 2 * PAGE_SIZE, 1), std::vector<u8>{ 'c' });
	EXPECT_EQ(fa.faults, 1);
	EXPECT_EQ(page_count(fa.pages[2]), 2); /* the mapping holds one */
	EXPECT_TRUE(sim::user_bytes((uint32_t)a + 4 * PAGE_SIZE, 1).empty()); /* SIGBUS */
	char k[4];
	EXPECT_EQ(copy_from_user(k, uptr((uint32_t)a + 4 * PAGE_SIZE), 4), 4u);

	/* a hole in the middle: two splits, each copy opened, one piece closed */
	ASSERT_EQ(sim::user_unmap((uint32_t)a + PAGE_SIZE, PAGE_SIZE), 0);
	// Cutting out page 1 splits the area at both edges of the hole. Each split opens a new piece,
	// and the middle one is closed as it goes.
	EXPECT_EQ(fa.opens, 2);
	EXPECT_EQ(fa.closes, 1);
	ASSERT_EQ(sim::user_vmas().size(), 2u);
	// The rear piece keeps its original offset of 2, so a fault on the last page still asks for
	// offset 3 and finds 'd'.
	EXPECT_EQ(sim::user_vmas()[1]->vm_pgoff, 2u);
	EXPECT_EQ(sim::user_bytes((uint32_t)a + 3 * PAGE_SIZE, 1), std::vector<u8>{ 'd' });
	EXPECT_EQ(fa.last_pgoff, 3u);

	// The range spans the earlier hole, which is no error. The two remaining pieces are closed,
	// bringing the total to 3.
	ASSERT_EQ(sim::user_unmap((uint32_t)a, 5 * PAGE_SIZE), 0);
	EXPECT_EQ(fa.closes, 3);
	for (int i = 0; i < 4; i++) {
		// Only the test's own reference may be left, which shows that unmapping gave back the ones
		// from area_fault.
		EXPECT_EQ(page_count(fa.pages[i]), 1);
		__free_page(fa.pages[i]);
	}
}

TEST_F(User, InsertedPagesOutliveTheirFree)
{
	char *v = (char *)vmalloc_user(2 * PAGE_SIZE);
	strcpy(v + PAGE_SIZE, "ring");
	unsigned long in_use = sim::mem_stats().pages_in_use;
	uint32_t a = map(2 * PAGE_SIZE, [&](vm_area_struct *vma) { return remap_vmalloc_range(vma, v, 0); });
	ASSERT_NE(a, 0u);
	vfree(v); /* the driver lets go while the process still maps it */
	// vfree gives up the driver's hold, but the process mapping keeps the pages in use until
	// user_unmap.
	EXPECT_EQ(sim::mem_stats().pages_in_use, in_use);
	EXPECT_EQ(sim::user_bytes(a + PAGE_SIZE, 5), std::vector<u8>({ 'r', 'i', 'n', 'g', 0 }));
	sim::user_unmap(a, 2 * PAGE_SIZE);
	EXPECT_LT(sim::mem_stats().pages_in_use, in_use);

	/* only memory meant for user space may be mapped this way */
	void *plain = vmalloc(PAGE_SIZE);
	// Plain vmalloc memory lacks the mark that vmalloc_user sets, so the remap is refused and the
	// mmap fails with the same error.
	EXPECT_EQ(sim::user_mmap(mm, 0, PAGE_SIZE, VM_READ | VM_SHARED, 0, nullptr,
				 [&](vm_area_struct *vma) { return remap_vmalloc_range(vma, plain, 0); }),
		  -EINVAL);
	vfree(plain);
}

TEST_F(User, SpecialMappingIsReadOnly)
{
	struct page *pg = alloc_page(GFP_KERNEL | __GFP_ZERO);
	*(u32 *)page_address(pg) = cpu_to_be32(0x20080214);
	// The page list ends with a null pointer.
	struct page *pages[2] = { pg, nullptr };
	ASSERT_EQ(install_special_mapping(mm, 0xBFFFE000, PAGE_SIZE, VM_READ | VM_MAYREAD, pages), 0);
	// The same range is already occupied, so a second install fails instead of replacing the
	// first.
	EXPECT_EQ(install_special_mapping(mm, 0xBFFFE000, PAGE_SIZE, VM_READ | VM_MAYREAD, pages), -ENOMEM);
	u32 v;
	ASSERT_TRUE(sim::user_read32(0xBFFFE000, &v));
	EXPECT_EQ(be32_to_cpu(v), 0x20080214u);
	EXPECT_FALSE(sim::user_write32(0xBFFFE000, 0));
	EXPECT_EQ(copy_to_user(uptr(0xBFFFE000u), &v, 4), 4u);
	// The area was installed without VM_MAYWRITE, so write permission cannot be added later
	// either.
	EXPECT_EQ(sim::user_protect(0xBFFFE000, PAGE_SIZE, PROT_READ | PROT_WRITE), -EACCES);
	// find_vma returns the first area that ends above the address, not only one that contains it,
	// so asking one page below still finds this mapping.
	EXPECT_EQ(find_vma(mm, 0xBFFFD000)->vm_start, 0xBFFFE000u);
	__free_page(pg); /* the mapping keeps it until the process ends */
	// The count of 1 is the mapping's reference, the test's own having just been dropped.
	EXPECT_EQ(page_count(pg), 1);
}

TEST_F(User, ForkCopiesPrivateMemoryAndSharesMappings)
{
	uint32_t priv = sim::user_string("parent");
	struct page *pg = alloc_page(GFP_KERNEL | __GFP_ZERO);
	uint32_t shared = map(PAGE_SIZE, [&](vm_area_struct *vma) {
		return remap_pfn_range(vma, vma->vm_start, page_to_pfn(pg), PAGE_SIZE, vma->vm_page_prot);
	});
	struct mm_struct *child = sim_mm_dup(mm);
	// Six bytes cover "child" with its terminator. They go to the child's copy, so the parent must
	// still read "parent".
	ASSERT_TRUE(sim::user_write(priv, "child", 6, child));
	EXPECT_EQ(sim::user_bytes(priv, 7), std::vector<u8>({ 'p', 'a', 'r', 'e', 'n', 't', 0 }));
	// The mapped frame is common to both processes, so a value stored by the child appears in the
	// parent.
	ASSERT_TRUE(sim::user_write32(shared, 77, child));
	u32 v;
	ASSERT_TRUE(sim::user_read32(shared, &v));
	EXPECT_EQ(v, 77u);
	// TearDown destroys only the fixture's own address space, so the child must go here or its
	// pages would upset the final count.
	sim_mm_destroy(child);
	__free_page(pg);
}
