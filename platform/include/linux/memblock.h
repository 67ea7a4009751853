#pragma once
/* The boot memory allocator: the memory ranges the device tree describes
 * and the ranges reserved at boot (kernel, device-tree reserve map, areas
 * early parameters claim). Reserved pages stay away from the page
 * allocator until free_reserved_area gives them back. */
#include <linux/types.h>

#ifdef __cplusplus
extern "C" {
#endif
int memblock_add(phys_addr_t base, phys_addr_t size);
/* 0, or -EINVAL for a range that wraps past the end of the address space */
int memblock_reserve(phys_addr_t base, phys_addr_t size);
int memblock_free(phys_addr_t base, phys_addr_t size);
/* 1 when any byte of the range is reserved */
int memblock_is_region_reserved(phys_addr_t base, phys_addr_t size);
int memblock_is_memory(phys_addr_t addr);
phys_addr_t memblock_end_of_DRAM(void);
phys_addr_t memblock_phys_mem_size(void);

/* Gives the pages of the kernel virtual range [start, end) (linear-map
 * addresses of the boot, see VIRT_PHYS_OFFSET in <asm/setup.h>) to the page
 * allocator (rounded inwards to whole pages); poison >= 0 fills them with
 * that byte first. Logs "Freeing <s> memory: <n>K" and returns the number
 * of pages freed. Freeing a page that is not reserved, or one outside the
 * linear map, is the caller's fault: it is skipped and warned about. */
unsigned long free_reserved_area(unsigned long start, unsigned long end, int poison, const char *s);
#ifdef __cplusplus
}
#endif
