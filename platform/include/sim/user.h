#pragma once
/* Test-side control of user address spaces: a test plays a process by
 * mapping memory in it, loading and storing through its mappings (a
 * remap_pfn_range of a device's registers reads from the device's model)
 * and looking at its areas and page table. C++. mm nullptr means the
 * current task's address space. */
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct file;
struct mm_struct;
struct vm_area_struct;

#ifdef __cplusplus
extern "C" {
#endif
/* fork: a copy of an address space (private memory copied, shared
 * mappings and device mappings shared; VM_DONTCOPY areas left out; the
 * areas' open operations run for the copies). */
struct mm_struct *sim_mm_dup(struct mm_struct *mm);
/* A mapping of a file holds a reference on it: the file room's get and put,
 * called when an area with vm_file is made (copied, split) and when it
 * ends. */
void sim_vma_file_get(struct file *file);
void sim_vma_file_put(struct file *file);
#ifdef __cplusplus
}
#endif

namespace sim {

constexpr uint32_t USER_TOP = 0xC0000000u;

mm_struct *current_mm();

/* Makes mm the current task's address space for the scope, as a kernel
 * thread borrowing a process's memory would. */
class UseMm {
public:
	explicit UseMm(mm_struct *mm);
	~UseMm();
	UseMm(const UseMm &) = delete;
	UseMm &operator=(const UseMm &) = delete;

private:
	mm_struct *saved_;
};

/* Anonymous memory (zero-filled, paged in on first touch). prot is a mask
 * of PROT_READ / PROT_WRITE / PROT_EXEC. user_map picks a free address and
 * returns it (0 when there is no room); user_map_at maps exactly [addr,
 * addr + len) and returns 0, -EINVAL (unaligned, beyond USER_TOP) or
 * -EEXIST (something mapped there). */
uint32_t user_map(size_t len, int prot = 3, mm_struct *mm = nullptr);
int user_map_at(uint32_t addr, size_t len, int prot = 3, mm_struct *mm = nullptr);
/* A fresh readable and writable mapping holding a copy of data. */
uint32_t user_alloc(const void *data, size_t len, mm_struct *mm = nullptr);
uint32_t user_string(const std::string &s, mm_struct *mm = nullptr); /* with its NUL */
/* munmap: makes a hole (areas are split, their close operations run) */
int user_unmap(uint32_t addr, size_t len, mm_struct *mm = nullptr);
/* mprotect: 0, -EINVAL, -ENOMEM (a hole in the range) or -EACCES (the area
 * may not get that access) */
int user_protect(uint32_t addr, size_t len, int prot, mm_struct *mm = nullptr);

/* A hook run on this thread after every copy from user memory (get_user,
 * copy_from_user): it plays a process that changes its memory between two
 * reads of the kernel. An empty function removes it. */
void set_after_copy_from_user(std::function<void()> fn);

/* The process's own loads and stores (they fault pages in as the process
 * would). false when any byte faults; bytes before the fault are done. */
bool user_read(uint32_t addr, void *buf, size_t len, mm_struct *mm = nullptr);
bool user_write(uint32_t addr, const void *buf, size_t len, mm_struct *mm = nullptr);
/* One 32-bit load or store in the CPU's byte order (a single 4-byte access
 * on a device mapping). */
bool user_read32(uint32_t addr, uint32_t *value, mm_struct *mm = nullptr);
bool user_write32(uint32_t addr, uint32_t value, mm_struct *mm = nullptr);
/* Bytes that a process load would see, or an empty vector on a fault. */
std::vector<uint8_t> user_bytes(uint32_t addr, size_t len, mm_struct *mm = nullptr);

/* ---- areas and page table ---- */
vm_area_struct *user_find_vma(uint32_t addr, mm_struct *mm = nullptr); /* nullptr in a hole */
std::vector<vm_area_struct *> user_vmas(mm_struct *mm = nullptr);
struct UserPte {
	bool present;
	bool ram;            /* kernel RAM (else device space) */
	uint64_t phys;       /* physical address of the page */
	unsigned long prot;  /* pgprot value (_PAGE_NO_CACHE, _PAGE_GUARDED...) */
};
UserPte user_pte(uint32_t addr, mm_struct *mm = nullptr);
/* The page-table entry of addr as kernel code sees it (asm/pgtable.h's
 * pte_t), for calls that take one (ptep_clear_flush); nullptr outside any
 * area. The word is filled from the table at this call and stays valid for
 * the life of the space. */
void *user_ptep(uint32_t addr, mm_struct *mm = nullptr);

/* ---- the mmap system call's side (for the file room) ----
 * Makes an area of len bytes (rounded up to pages) and lets mmap_fn (a
 * driver's mmap) fill it; returns the user address or a negative errno.
 * addr 0 lets the address space choose; otherwise the area is placed
 * exactly there, replacing what was mapped (MAP_FIXED). A failing mmap_fn
 * leaves nothing behind. file may be NULL; when it is not, the area holds
 * a reference (sim_vma_file_get/put). */
long user_mmap(mm_struct *mm, uint32_t addr, size_t len, unsigned long vm_flags,
	       unsigned long pgoff, struct file *file,
	       const std::function<int(vm_area_struct *)> &mmap_fn);
/* vm_flags of an mmap with these PROT_* and MAP_* bits. */
unsigned long mmap_vm_flags(int prot, int map_flags);

} // namespace sim
