// The kernel's own address space as code that works with 32-bit board
// addresses sees it: the page directory swapper_pg_dir (empty until a test
// maps a page), reads of board kernel memory by board address, and which
// host addresses count as kernel addresses.
#include "mem_internal.h"

#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/gfp.h>
#include <linux/mm.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <sim/mem.h>

#include <dlfcn.h>
#include <cstring>
#include <mutex>

namespace {
constexpr uint32_t kDirectBase = 0xC0000000u;
std::mutex pgdir_mu;

/* A word of RAM as the board's direct mapping reads it: any page the
 * simulated RAM has in use, free or allocated, read past the sanitizer's
 * poison; a page it never handed out (the image, beyond its end) reads as
 * nothing there. */
bool ram_word(uint64_t phys, u32 *val)
{
	if (!simmem::ram_base || phys + 4 > simmem::ram_bytes)
		return false;
	uint8_t b[4];
	{
		std::lock_guard<simmem::MemLock> g(simmem::lock());
		if (!simmem::ram_page_accessible((unsigned long)(phys >> 12)) ||
		    !simmem::ram_page_accessible((unsigned long)((phys + 3) >> 12)))
			return false;
		simmem::raw_copy(b, simmem::ram_base + phys, 4);
	}
	*val = (u32)b[0] << 24 | (u32)b[1] << 16 | (u32)b[2] << 8 | b[3];
	return true;
}

bool ends_with(const char *s, const char *tail)
{
	size_t n = strlen(s), m = strlen(tail);
	return n >= m && !strcmp(s + n - m, tail);
}
} // namespace

pgd_t swapper_pg_dir[PTRS_PER_PGD];

extern "C" int sim_is_kernel_addr(unsigned long addr)
{
	if (simmem::in_ram((const void *)addr))
		return 1;
	Dl_info info;
	if (!dladdr((const void *)addr, &info) || !info.dli_fname)
		return 0;
	return ends_with(info.dli_fname, ".ko") || ends_with(info.dli_fname, "libtalun_kernel.so") ||
	       ends_with(info.dli_fname, "libtalun_platform.so");
}

extern "C" int sim_board_read32(u32 addr, u32 *val)
{
	if (addr >= kDirectBase && ram_word(addr - kDirectBase, val))
		return 0;
	std::lock_guard<std::mutex> g(pgdir_mu);
	const pte_t *table = (const pte_t *)pgd_val(swapper_pg_dir[addr >> PGDIR_SHIFT]);
	if (!table)
		return -EFAULT;
	pte_t pte = table[(addr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1)];
	if (pte_none(pte))
		return -EFAULT;
	uint64_t phys = ((uint64_t)pte_pfn(pte) << PAGE_SHIFT) | (addr & ~PAGE_MASK);
	return ram_word(phys, val) ? 0 : -EFAULT;
}

namespace sim {

int kernel_map_page(uint32_t vaddr, uint64_t phys)
{
	std::lock_guard<std::mutex> g(pgdir_mu);
	pgd_t *dir = &swapper_pg_dir[vaddr >> PGDIR_SHIFT];
	if (!pgd_val(*dir)) {
		unsigned long page = get_zeroed_page(GFP_KERNEL);
		if (!page)
			return -ENOMEM;
		dir->pgd = page;
	}
	pte_t *table = (pte_t *)pgd_val(*dir);
	table[(vaddr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1)] =
		__pte((phys & ~(uint64_t)(PAGE_SIZE - 1)) | pgprot_val(PAGE_KERNEL));
	return 0;
}

void kernel_unmap_all()
{
	std::lock_guard<std::mutex> g(pgdir_mu);
	for (pgd_t &dir : swapper_pg_dir)
		if (pgd_val(dir)) {
			free_page(pgd_val(dir));
			dir.pgd = 0;
		}
}

} // namespace sim
