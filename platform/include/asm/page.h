#pragma once
/* Pages of the simulated board: 4 KiB, and a linear map of kernel RAM.
 * Kernel RAM has physical addresses from 0 up (all below 4 GiB); its
 * kernel virtual addresses are host addresses of one reserved region, so
 * the translations below are real functions, not offsets. */
#include <linux/types.h>
#include <linux/string.h>

#define PAGE_SHIFT 12
#define PAGE_SIZE (1UL << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))

struct page;

#ifdef __cplusplus
extern "C" {
#endif
/* Translating an address outside kernel RAM (or a vmalloc address) is a
 * fault: it warns and gives (phys_addr_t)-1 or NULL. */
phys_addr_t sim_virt_to_phys(const volatile void *addr);
void *sim_phys_to_virt(phys_addr_t phys);
struct page *sim_virt_to_page(const volatile void *addr);
void *sim_page_address(const struct page *page);
unsigned long sim_page_to_pfn(const struct page *page);
struct page *sim_pfn_to_page(unsigned long pfn);
int sim_pfn_valid(unsigned long pfn);
int sim_virt_addr_valid(const volatile void *addr);
/* Whether addr is a kernel address: in the image, the platform, a loaded
 * module or kernel memory. */
int sim_is_kernel_addr(unsigned long addr);
/* A word of board kernel memory by its 32-bit board address: 0xC0000000 +
 * physical onto kernel RAM, other addresses through swapper_pg_dir. 0, or
 * -EFAULT (no fault) when nothing is mapped there. Code that reads kernel
 * words by a saved board address (an interrupted instruction) goes
 * through it, as host pointers are not board addresses. */
int sim_board_read32(u32 addr, u32 *val);
#ifdef __cplusplus
}
#endif

#define __pa(x) sim_virt_to_phys((const volatile void *)(x))
#define __va(x) sim_phys_to_virt((phys_addr_t)(x))
#define virt_to_page(kaddr) sim_virt_to_page((const volatile void *)(kaddr))
#define pfn_to_page(pfn) sim_pfn_to_page(pfn)
#define page_to_pfn(page) sim_page_to_pfn(page)
#define pfn_valid(pfn) sim_pfn_valid(pfn)
#define virt_addr_valid(kaddr) sim_virt_addr_valid((const volatile void *)(kaddr))
#define is_kernel_addr(x) sim_is_kernel_addr((unsigned long)(x))
#define page_to_phys(page) ((phys_addr_t)page_to_pfn(page) << PAGE_SHIFT)

/* Smallest order such that (PAGE_SIZE << order) >= size. */
static inline
#ifdef __cplusplus
constexpr
#endif
int get_order(unsigned long size)
{
	int order = 0;

	size = (size - 1) >> PAGE_SHIFT;
	while (size) {
		order++;
		size >>= 1;
	}
	return order;
}

#define clear_page(addr) memset((addr), 0, PAGE_SIZE)
#define copy_page(to, from) memcpy((to), (from), PAGE_SIZE)
