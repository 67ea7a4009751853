#pragma once
/* Virtually contiguous kernel memory. Not for DMA, and not in the linear
 * map: virt_to_phys() or virt_to_page() of a vmalloc address is a fault
 * (use vmalloc_to_page / vmalloc_to_pfn). Each area ends in a guard page. */
#include <linux/types.h>
#include <linux/mm.h>

struct vm_area_struct;

#ifdef __cplusplus
extern "C" {
#endif
void *vmalloc(unsigned long size);
void *vzalloc(unsigned long size);
/* Zeroed, and allowed into user space by remap_vmalloc_range. */
void *vmalloc_user(unsigned long size);
void *vmalloc_32(unsigned long size);
void *vmalloc_32_user(unsigned long size);
void vfree(const void *addr);
/* Maps the pages of a vmalloc_user area, from page pgoff of it, over the
 * whole of vma. */
int remap_vmalloc_range(struct vm_area_struct *vma, void *addr, unsigned long pgoff);
#ifdef __cplusplus
}
#endif
