/*
 * The boot-package area: the boot loader leaves the platform OS's package
 * in memory and names it with the early parameters "pkg_start" and
 * "pkg_size"; the kernel keeps it away from the page allocator until the
 * platform OS releases it with free_olvid_mem.
 */
#include <linux/kernel.h>
#include <linux/init.h>
#include <linux/export.h>
#include <linux/module.h>
#include <linux/memblock.h>
#include <linux/olvid.h>
#include <asm/page.h>
#include <asm/setup.h>

unsigned long olvid_start;
EXPORT_SYMBOL(olvid_start);
unsigned long olvid_end;
EXPORT_SYMBOL(olvid_end);

/* Physical address of a kernel virtual address of the area. */
static u64 olvid_virt_to_phys(unsigned long va)
{
	return (u64)va - VIRT_PHYS_OFFSET;
}

/* Whether a physical address, and the end of an area from it, have
 * kernel virtual addresses that the 32-bit linear map can hold. */
static bool olvid_start_fits(u64 phys)
{
	return phys <= VIRT_LINEAR_END - VIRT_PHYS_OFFSET;
}

static bool olvid_end_fits(u64 phys, u64 size)
{
	u64 end = phys + size;

	return end >= phys && end <= VIRT_LINEAR_END - VIRT_PHYS_OFFSET;
}

static int pkg_start_early(char *p)
{
	char *end;
	u64 phys;

	if (!p || !*p)
		return 0;
	phys = memparse(p, &end);
	printk(KERN_INFO "Vexmor Package: start=0x%08lx\n", (unsigned long)phys);
	if (end == p || !olvid_start_fits(phys)) {
		printk(KERN_WARNING "Vexmor Package: start %s %s, no package area\n", p,
		       end == p ? "is not a number" : "is outside the kernel's linear map");
		olvid_start = 0;
		olvid_end = 0;
		return 0;
	}
	olvid_start = (unsigned long)(phys + VIRT_PHYS_OFFSET);
	olvid_end = 0;
	return 0;
}
early_param("pkg_start", pkg_start_early);

static int pkg_size_early(char *p)
{
	char *end;
	u64 size, phys;

	if (!p || !*p)
		return 0;
	size = memparse(p, &end);
	printk(KERN_INFO "Vexmor Package: size=0x%08lx\n", (unsigned long)size);
	if (end == p) {
		printk(KERN_WARNING "Vexmor Package: bad size %s, nothing reserved\n", p);
		return 0;
	}
	if (!olvid_start) {
		printk(KERN_WARNING "Vexmor Package: size given without a start, nothing reserved\n");
		return 0;
	}
	phys = olvid_virt_to_phys(olvid_start);
	if (!olvid_end_fits(phys, size)) {
		printk(KERN_WARNING "Vexmor Package: area 0x%llx+0x%llx is outside the kernel's linear map, nothing reserved\n",
		       (unsigned long long)phys, (unsigned long long)size);
		olvid_end = 0;
		return 0;
	}
	olvid_end = olvid_start + (unsigned long)size;
	memblock_reserve(phys, size);
	return 0;
}
early_param("pkg_size", pkg_size_early);

/* Frees the reserved pages of [start, end), run by run. */
static unsigned long free_olvid_mem_late(unsigned long start, unsigned long end)
{
	unsigned long addr, run = 0, freed = 0;

	start = ALIGN(start, PAGE_SIZE);
	end &= PAGE_MASK;
	for (addr = start; addr < end; addr += PAGE_SIZE) {
		if (memblock_is_region_reserved(olvid_virt_to_phys(addr), PAGE_SIZE)) {
			if (!run)
				run = addr;
			continue;
		}
		if (run) {
			freed += free_reserved_area(run, addr, 0, "olvid");
			run = 0;
		}
	}
	if (run)
		freed += free_reserved_area(run, end, 0, "olvid");
	return freed;
}

/*
 * Gives the boot-package pages of [start, end) back to the page allocator
 * and returns how many were freed. Only pages inside the recorded area that
 * are still reserved are freed: pages outside it, or freed before, are
 * skipped. olvid_start and olvid_end stay as they are.
 */
unsigned long free_olvid_mem(unsigned long start, unsigned long end)
{
	if (!olvid_start || !olvid_end)
		return 0;
	if (start < olvid_start)
		start = olvid_start;
	if (end > olvid_end)
		end = olvid_end;
	if (start >= end)
		return 0;
	return free_olvid_mem_late(start, end);
}
EXPORT_SYMBOL(free_olvid_mem);
