#pragma once
/* Memory management as drivers see it: page references, user mappings
 * (remap_pfn_range, vm_insert_page, fault handlers) and the VM flags. */
#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/gfp.h>
#include <linux/mm_types.h>
#include <linux/page-flags.h>
#include <linux/pfn.h>
#include <asm/page.h>
#include <asm/pgtable.h>

#define VM_NONE 0x00000000UL
#define VM_READ 0x00000001UL
#define VM_WRITE 0x00000002UL
#define VM_EXEC 0x00000004UL
#define VM_SHARED 0x00000008UL
#define VM_MAYREAD 0x00000010UL
#define VM_MAYWRITE 0x00000020UL
#define VM_MAYEXEC 0x00000040UL
#define VM_MAYSHARE 0x00000080UL
#define VM_GROWSDOWN 0x00000100UL
#define VM_PFNMAP 0x00000400UL
#define VM_DENYWRITE 0x00000800UL
#define VM_LOCKED 0x00002000UL
#define VM_IO 0x00004000UL
#define VM_SEQ_READ 0x00008000UL
#define VM_RAND_READ 0x00010000UL
#define VM_DONTCOPY 0x00020000UL
#define VM_DONTEXPAND 0x00040000UL
#define VM_ACCOUNT 0x00100000UL
#define VM_NORESERVE 0x00200000UL
#define VM_HUGETLB 0x00400000UL
#define VM_NONLINEAR 0x00800000UL
#define VM_ARCH_1 0x01000000UL
#define VM_DONTDUMP 0x04000000UL
#define VM_MIXEDMAP 0x10000000UL
#define VM_HUGEPAGE 0x20000000UL
#define VM_NOHUGEPAGE 0x40000000UL
#define VM_MERGEABLE 0x80000000UL
#define VM_STACK_FLAGS (VM_GROWSDOWN | VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC)

/* Results of a fault handler. */
#define VM_FAULT_OOM 0x0001
#define VM_FAULT_SIGBUS 0x0002
#define VM_FAULT_MAJOR 0x0004
#define VM_FAULT_WRITE 0x0008
#define VM_FAULT_HWPOISON 0x0010
#define VM_FAULT_NOPAGE 0x0100
#define VM_FAULT_LOCKED 0x0200
#define VM_FAULT_RETRY 0x0400
#define VM_FAULT_ERROR (VM_FAULT_OOM | VM_FAULT_SIGBUS | VM_FAULT_HWPOISON)

#define FAULT_FLAG_WRITE 0x01
#define FAULT_FLAG_USER 0x40

/* What a fault handler gets: the page offset in the area's file and the
 * user address; it hands back vmf->page with a reference taken (or
 * installs the entry itself and returns VM_FAULT_NOPAGE). */
struct vm_fault {
	unsigned int flags;
	pgoff_t pgoff;
	void __user *virtual_address;
	struct page *page;
};

#define PAGE_ALIGN(addr) ALIGN(addr, PAGE_SIZE)
#define offset_in_page(p) ((unsigned long)(p) & ~PAGE_MASK)

#ifdef __cplusplus
extern "C" {
#endif
void *page_address(const struct page *page);
#define lowmem_page_address page_address
void get_page(struct page *page);
void put_page(struct page *page);
int page_count(const struct page *page);

pgprot_t vm_get_page_prot(unsigned long vm_flags);
struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr);
int remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn,
		    unsigned long size, pgprot_t prot);
int vm_iomap_memory(struct vm_area_struct *vma, phys_addr_t start, unsigned long len);
int vm_insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page);
int vm_insert_pfn(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn);
int zap_vma_ptes(struct vm_area_struct *vma, unsigned long address, unsigned long size);
/* Clears the user page-table entry of address in vma's space and returns
 * what it held (the page's reference stays with the caller); ptep, the
 * caller's view of the entry, reads none afterwards. */
pte_t ptep_clear_flush(struct vm_area_struct *vma, unsigned long address, pte_t *ptep);
int install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len,
			    unsigned long vm_flags, struct page **pages);
long get_user_pages(struct task_struct *tsk, struct mm_struct *mm, unsigned long start,
		    unsigned long nr_pages, int write, int force, struct page **pages,
		    struct vm_area_struct **vmas);
int access_process_vm(struct task_struct *tsk, unsigned long addr, void *buf, int len, int write);

int is_vmalloc_addr(const void *x);
struct page *vmalloc_to_page(const void *addr);
unsigned long vmalloc_to_pfn(const void *addr);
#ifdef __cplusplus
}
#endif
