#pragma once
/* Pages, user address spaces and their areas. */
#include <linux/types.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#if __has_include(<linux/rwsem.h>)
#include <linux/rwsem.h>
#define SIM_MM_HAS_MMAP_SEM 1
#endif

struct file;
struct mm_struct;
struct task_struct;
struct vm_area_struct;
struct vm_fault;
struct sim_mm;

typedef unsigned long pgoff_t;

/* One page frame of kernel RAM. Use the accessors (page_count, get_page,
 * put_page, PageReserved...) rather than the fields. A block from the
 * page allocator is counted on its first page. */
struct page {
	unsigned long flags;
	int _count;
	int _mapcount;
	unsigned long private_;	/* page_private() */
	void *mapping;
	pgoff_t index;
	struct list_head lru;
};

#define page_private(page) ((page)->private_)
#define set_page_private(page, v) ((page)->private_ = (v))

struct vm_operations_struct {
	void (*open)(struct vm_area_struct *area);
	void (*close)(struct vm_area_struct *area);
	int (*fault)(struct vm_area_struct *vma, struct vm_fault *vmf);
	int (*page_mkwrite)(struct vm_area_struct *vma, struct vm_fault *vmf);
	/* access_process_vm on VM_IO / VM_PFNMAP areas */
	int (*access)(struct vm_area_struct *vma, unsigned long addr, void *buf, int len, int write);
};

/* One mapped range [vm_start, vm_end) of a process. */
struct vm_area_struct {
	struct mm_struct *vm_mm;
	unsigned long vm_start;
	unsigned long vm_end;
	struct vm_area_struct *vm_next;
	struct vm_area_struct *vm_prev;
	pgprot_t vm_page_prot;
	unsigned long vm_flags;
	unsigned long vm_pgoff;	/* offset in the file (or first page frame), in pages */
	struct file *vm_file;
	void *vm_private_data;
	const struct vm_operations_struct *vm_ops;
};

/* A process's 32-bit user address space (user addresses below
 * 0xC0000000). Areas are kept sorted in the mmap list. */
struct mm_struct {
	struct vm_area_struct *mmap;
	int map_count;
	int mm_users;
	int mm_count;
#ifdef SIM_MM_HAS_MMAP_SEM
	struct rw_semaphore mmap_sem;
#endif
	unsigned long task_size;
	unsigned long mmap_base;
	unsigned long start_code, end_code, start_data, end_data;
	unsigned long start_brk, brk, start_stack;
	unsigned long arg_start, arg_end, env_start, env_end;
	unsigned long total_vm, locked_vm, shared_vm, exec_vm, stack_vm;
	unsigned long def_flags;
	/* core dumps: the dump in progress, the dumpable bits (MMF_DUMPABLE
	 * mask) and the executable's format */
	struct core_state *core_state;
	/* resident pages: MM_FILEPAGES, MM_ANONPAGES (<linux/oom.h>) */
	long rss_count[2];
	unsigned long flags;
	const struct linux_binfmt *binfmt;
	/* the simulation's page table and lock */
	struct sim_mm *sim;
};

#ifdef __cplusplus
extern "C" {
#endif
/* A reference to a task's address space (NULL for a kernel thread);
 * mmput drops it, and the last one ends the address space. */
struct mm_struct *get_task_mm(struct task_struct *task);
void mmput(struct mm_struct *mm);
#ifdef __cplusplus
}
#endif
