#pragma once
/* Page protections of user mappings. The simulation keeps them in each
 * page-table entry so a test can see how a driver mapped something
 * (uncached and guarded for device registers, say). */
#include <linux/types.h>
#include <asm/page.h>

typedef struct {
	unsigned long pgprot;
} pgprot_t;

#define pgprot_val(x) ((x).pgprot)
static inline pgprot_t __pgprot(unsigned long v)
{
	pgprot_t p = { v };
	return p;
}

#define _PAGE_PRESENT 0x001UL
#define _PAGE_USER 0x002UL
#define _PAGE_RW 0x004UL
#define _PAGE_EXEC 0x008UL
#define _PAGE_GUARDED 0x010UL
#define _PAGE_NO_CACHE 0x020UL
#define _PAGE_WRITETHRU 0x040UL
#define _PAGE_COHERENT 0x080UL
#define _PAGE_ACCESSED 0x100UL
#define _PAGE_DIRTY 0x200UL
#define _PAGE_CACHE_CTL (_PAGE_GUARDED | _PAGE_NO_CACHE | _PAGE_WRITETHRU | _PAGE_COHERENT)

#define PAGE_NONE __pgprot(_PAGE_PRESENT | _PAGE_ACCESSED)
#define PAGE_READONLY __pgprot(_PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED)
#define PAGE_READONLY_X __pgprot(_PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED | _PAGE_EXEC)
#define PAGE_COPY PAGE_READONLY
#define PAGE_COPY_X PAGE_READONLY_X
#define PAGE_SHARED __pgprot(_PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED | _PAGE_RW)
#define PAGE_SHARED_X __pgprot(_PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED | _PAGE_RW | _PAGE_EXEC)
#define PAGE_KERNEL __pgprot(_PAGE_PRESENT | _PAGE_ACCESSED | _PAGE_RW | _PAGE_DIRTY)
#define PAGE_KERNEL_NC __pgprot(_PAGE_PRESENT | _PAGE_ACCESSED | _PAGE_RW | _PAGE_DIRTY | \
				_PAGE_NO_CACHE | _PAGE_GUARDED)

/* Uncached and guarded: what device registers need. */
static inline pgprot_t pgprot_noncached(pgprot_t p)
{
	return __pgprot((pgprot_val(p) & ~_PAGE_CACHE_CTL) | _PAGE_NO_CACHE | _PAGE_GUARDED);
}
static inline pgprot_t pgprot_noncached_wc(pgprot_t p)
{
	return __pgprot((pgprot_val(p) & ~_PAGE_CACHE_CTL) | _PAGE_NO_CACHE);
}
static inline pgprot_t pgprot_cached(pgprot_t p)
{
	return __pgprot((pgprot_val(p) & ~_PAGE_CACHE_CTL) | _PAGE_COHERENT);
}
#define pgprot_writecombine pgprot_noncached_wc

/* Device memory is mapped like any other page frame on this board. */
#define io_remap_pfn_range remap_pfn_range

/* A page-table entry: the board's 64-bit entries (36-bit physical
 * addresses): page frame << PAGE_SHIFT | the protection bits above. */
typedef struct {
	unsigned long long pte;
} pte_t;

#define pte_val(x) ((x).pte)
static inline pte_t __pte(unsigned long long v)
{
	pte_t p = { v };
	return p;
}
static inline int pte_none(pte_t p) { return p.pte == 0; }
static inline int pte_present(pte_t p) { return (p.pte & _PAGE_PRESENT) != 0; }
static inline unsigned long pte_pfn(pte_t p) { return (unsigned long)(p.pte >> PAGE_SHIFT); }

/* The kernel's page directory: one entry for each 2 MiB of the board's
 * 32-bit address space (vaddr >> PGDIR_SHIFT), each 0 or the kernel address
 * of a page of PTRS_PER_PTE entries, indexed by (vaddr >> PAGE_SHIFT) &
 * (PTRS_PER_PTE - 1). Kernel RAM's direct window needs none. */
#define PGDIR_SHIFT 21
#define PTRS_PER_PGD 2048
#define PTRS_PER_PTE 512
#define PGDIR_SIZE (1UL << PGDIR_SHIFT)
#define PGDIR_MASK (~(PGDIR_SIZE - 1))

typedef struct {
	unsigned long pgd;
} pgd_t;
#define pgd_val(x) ((x).pgd)

#ifdef __cplusplus
extern "C" {
#endif
extern pgd_t swapper_pg_dir[PTRS_PER_PGD];
#ifdef __cplusplus
}
#endif
