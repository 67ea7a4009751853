// User address spaces: one 32-bit space per simulated process, its areas
// (vm_area_struct), a page table of its own, and the ways drivers map
// things into it (remap_pfn_range, vm_insert_page, fault handlers, special
// mappings). Anonymous memory is made of pages of kernel RAM, paged in on
// first touch; entries of device space go to the hardware models.
//
// Driver callbacks (fault, open, close) run without the address space's
// lock held.
#include "mem_internal.h"

#include <linux/kernel.h>
#include <linux/mm.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>
#include <linux/coredump.h>
#include <asm/io.h>
#include <asm/uaccess.h>
#include <sim/hooks.h>
#include <sim/mem.h>
#include <sim/user.h>

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

using namespace simmem;

namespace {

// Simulates user address spaces without an MMU: each space has a sorted list of areas and a map
// from user page number to Pte. Copies to and from user memory go through user_xfer, which asks
// fault_in for the entry of each page and then copies RAM or calls the device models. fault_in
// allocates an anonymous page or calls the driver's fault handler when there is no entry yet. The
// list and the map are guarded by the space's mu, and changes to them are stamped by mm_changed,
// which makes the translations cached per thread stale. Code that splits or removes areas collects
// them under the lock and runs their open and close operations after releasing it.
struct Pte {
	unsigned long pfn;
	unsigned long prot;
	bool io;    /* device space: the page frame is not RAM */
	bool ref;   /* holds a reference on the page */
	bool anon;  /* private anonymous page of this space */
};

constexpr unsigned long PAGE = PAGE_SIZE;
constexpr uint32_t MMAP_BASE = 0x40000000u;
constexpr uint32_t MMAP_TOP = 0xBF000000u;
constexpr uint32_t LOW_BASE = 0x10000000u;

} // namespace

struct sim_mm {
	std::recursive_mutex mu;
	// Ordered, so that zap, sim_mm_dup and user_protect can walk a range of pages from
	// lower_bound.
	std::map<unsigned long, Pte> ptes; /* by user page number */
	/* changed (under mu, from one counter for all spaces, so a value is
	 * never reused) whenever an entry or an area changes: a thread's
	 * last translation of this space stands while it is the same */
	std::atomic<unsigned long> gen{0};
	/* entries handed out as pte_t (user_ptep), by user page number */
	std::map<unsigned long, pte_t> words;
};

namespace {

// Starts at 1 and mm_changed stores the value after the increment, so a live space never has
// generation 0, which is what an unused slot holds.
std::atomic<unsigned long> mm_gen_counter{1};

/* an entry or an area of mm changed (mu held) */
void mm_changed(struct mm_struct *mm)
{
	// The release store pairs with the acquire load in fault_in, which compares generations
	// without taking mu.
	mm->sim->gen.store(mm_gen_counter.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_release);
}

/* The calling thread's last translations of user pages (fault_in), a few
 * slots by page number and direction. */
struct Xlate {
	// Only compared, not followed, so a slot may outlive the space it names.
	const struct mm_struct *mm;
	unsigned long gen, vpn;
	bool write, force;
	Pte pte;
};
constexpr unsigned XLATE_SLOTS = 8;
thread_local Xlate last_xlate[XLATE_SLOTS] __attribute__((tls_model("initial-exec")));

inline Xlate &xlate_slot(unsigned long vpn, bool write)
{
	// Reads and writes of a page use neighbouring slots: page 5 takes slot 2 for reads and 3 for
	// writes. Page 9 shares them (18 % 8 is 2), so a slot's contents must be checked against the
	// page number.
	return last_xlate[((vpn << 1) | (write ? 1 : 0)) % XLATE_SLOTS];
}

using Guard = std::lock_guard<std::recursive_mutex>;
using MemGuard = std::lock_guard<MemLock>;

unsigned long prot_to_vm(int prot)
{
	unsigned long f = 0;
	if (prot & PROT_READ)
		f |= VM_READ;
	if (prot & PROT_WRITE)
		f |= VM_WRITE;
	if (prot & PROT_EXEC)
		f |= VM_EXEC;
	return f;
}

// The caller holds mu. The end of an area is exclusive, so an address equal to vm_end belongs to
// the next area, if any.
struct vm_area_struct *vma_containing(struct mm_struct *mm, unsigned long addr)
{
	for (struct vm_area_struct *v = mm->mmap; v; v = v->vm_next)
		if (addr >= v->vm_start && addr < v->vm_end)
			return v;
	return nullptr;
}

bool range_free(struct mm_struct *mm, unsigned long start, unsigned long end)
{
	for (struct vm_area_struct *v = mm->mmap; v; v = v->vm_next)
		if (v->vm_start < end && v->vm_end > start)
			return false;
	return true;
}

// Keeps the list sorted by start address, which find_gap, find_vma and user_protect depend on. It
// does not look for overlaps: the caller has to make sure the range is free. The links and vm_mm
// are overwritten here, so a struct copied from another area can be passed in as it is.
void vma_link(struct mm_struct *mm, struct vm_area_struct *vma)
{
	struct vm_area_struct **pp = &mm->mmap, *prev = nullptr;
	while (*pp && (*pp)->vm_start < vma->vm_start) {
		prev = *pp;
		pp = &(*pp)->vm_next;
	}
	vma->vm_next = *pp;
	vma->vm_prev = prev;
	if (*pp)
		(*pp)->vm_prev = vma;
	*pp = vma;
	vma->vm_mm = mm;
	mm->map_count++;
	mm->total_vm += (vma->vm_end - vma->vm_start) >> PAGE_SHIFT;
	mm_changed(mm);
}

// Takes the area out of the list and the counts but leaves its page entries, so callers follow it
// with zap. The size is taken from the current bounds, which must therefore not change between
// linking and unlinking without total_vm being adjusted, as split does.
void vma_unlink(struct mm_struct *mm, struct vm_area_struct *vma)
{
	if (vma->vm_prev)
		vma->vm_prev->vm_next = vma->vm_next;
	else
		mm->mmap = vma->vm_next;
	if (vma->vm_next)
		vma->vm_next->vm_prev = vma->vm_prev;
	vma->vm_next = vma->vm_prev = nullptr;
	mm->map_count--;
	mm->total_vm -= (vma->vm_end - vma->vm_start) >> PAGE_SHIFT;
	mm_changed(mm);
}

/* Gives back the entries of [start, end): references taken by the
 * mapping are dropped. */
void zap(struct mm_struct *mm, unsigned long start, unsigned long end)
{
	auto &ptes = mm->sim->ptes;
	auto it = ptes.lower_bound(start >> PAGE_SHIFT);
	while (it != ptes.end() && it->first < (end >> PAGE_SHIFT)) {
		// Entries made by remap_pfn_range and vm_insert_pfn hold no reference, so their frames are
		// left alone.
		if (it->second.ref)
			put_page(pfn_to_page(it->second.pfn));
		it = ptes.erase(it);
	}
	mm_changed(mm);
}

// Looks for the lowest gap that leaves a free page on both sides. With 4 KiB pages, lo at
// 0x40000000, a length of 0x1000 and an area at [0x40000000, 0x40002000), the candidate moves to
// 0x40003000. Returns 0 when nothing fits below hi, which cannot be mistaken for an address
// because both search ranges start above 0.
uint32_t find_gap(struct mm_struct *mm, unsigned long len, uint32_t lo, uint32_t hi)
{
	unsigned long cur = lo;
	for (struct vm_area_struct *v = mm->mmap; v; v = v->vm_next) {
		if (v->vm_end + PAGE <= cur)
			continue;
		if (v->vm_start >= cur + len + PAGE)
			break;
		cur = v->vm_end + PAGE;
	}
	return cur + len <= hi ? (uint32_t)cur : 0;
}

uint32_t unmapped_area(struct mm_struct *mm, unsigned long len)
{
	// The range below MMAP_BASE is tried only when the main one has no gap large enough.
	uint32_t a = find_gap(mm, len, MMAP_BASE, MMAP_TOP);
	return a ? a : find_gap(mm, len, LOW_BASE, MMAP_BASE);
}

struct vm_area_struct *vma_new(unsigned long start, unsigned long end, unsigned long flags)
{
	// Zeroed memory leaves vm_ops null, which fault_in takes to mean anonymous memory, until the
	// caller sets it.
	auto *v = (struct vm_area_struct *)calloc(1, sizeof(struct vm_area_struct));
	v->vm_start = start;
	v->vm_end = end;
	v->vm_flags = flags;
	v->vm_page_prot = vm_get_page_prot(flags);
	return v;
}

/* Ends an unlinked area: its close operation, its file reference. */
void vma_end(struct vm_area_struct *v)
{
	// The close operation runs while the area still holds its file reference, so the driver can
	// use vm_file in it.
	if (v->vm_ops && v->vm_ops->close)
		v->vm_ops->close(v);
	if (v->vm_file)
		sim_vma_file_put(v->vm_file);
	free(v);
}

/* Splits v at addr (lock held); the upper part is new and returned; its
 * open operation is left to the caller (opened list). */
struct vm_area_struct *split(struct mm_struct *mm, struct vm_area_struct *v, unsigned long addr,
			     std::vector<struct vm_area_struct *> &opened)
{
	auto *n = (struct vm_area_struct *)calloc(1, sizeof(struct vm_area_struct));
	*n = *v;
	n->vm_start = addr;
	// The upper part must go on showing the same offsets: with 4 KiB pages, splitting [0x10000,
	// 0x14000) with vm_pgoff 2 at 0x13000 gives the new area vm_pgoff 5. Page entries need no
	// change, as they are kept by user page number and not by area.
	n->vm_pgoff = v->vm_pgoff + ((addr - v->vm_start) >> PAGE_SHIFT);
	// Takes the upper part's pages off the total because vma_link adds them again.
	mm->total_vm -= (v->vm_end - addr) >> PAGE_SHIFT;
	v->vm_end = addr;
	vma_link(mm, n);
	// Each area owns a file reference of its own, which vma_end drops.
	if (n->vm_file)
		sim_vma_file_get(n->vm_file);
	opened.push_back(n);
	return n;
}

// Call it after releasing mu, since the open operations are driver code.
void run_opens(std::vector<struct vm_area_struct *> &opened)
{
	for (auto *v : opened)
		if (v->vm_ops && v->vm_ops->open)
			v->vm_ops->open(v);
	opened.clear();
}

/* munmap of [start, end): lock held; returns the areas to end. */
void unmap_range(struct mm_struct *mm, unsigned long start, unsigned long end,
		 std::vector<struct vm_area_struct *> &opened, std::vector<struct vm_area_struct *> &ended)
{
	for (struct vm_area_struct *v = mm->mmap; v;) {
		struct vm_area_struct *next = v->vm_next;
		if (v->vm_end <= start || v->vm_start >= end) {
			v = next;
			continue;
		}
		// The part below start stays mapped, and the new upper part is handled on the next turn.
		// Unmapping [0x11000, 0x13000) from [0x10000, 0x15000) splits twice: [0x10000, 0x11000)
		// and [0x13000, 0x15000) survive and the middle is ended.
		if (v->vm_start < start) {
			split(mm, v, start, opened);
			v = v->vm_next;
			continue;
		}
		if (v->vm_end > end)
			split(mm, v, end, opened);
		// Read again because the split above may have linked a new area right after v.
		next = v->vm_next;
		vma_unlink(mm, v);
		zap(mm, v->vm_start, v->vm_end);
		ended.push_back(v);
		v = next;
	}
}

// Without force, a writable area can also be read even if VM_READ is missing. With force the
// VM_MAY bits decide, so access_process_vm can write to an area that is currently read-only.
bool may_access(const struct vm_area_struct *v, bool write, bool force)
{
	if (write)
		return v->vm_flags & (force ? VM_MAYWRITE : VM_WRITE);
	return v->vm_flags & (force ? VM_MAYREAD : (VM_READ | VM_WRITE));
}

/* The entry of user page addr, faulting it in. */
bool fault_in(struct mm_struct *mm, unsigned long addr, bool write, bool force, Pte *out)
{
	unsigned long vpn = addr >> PAGE_SHIFT;
	Xlate &x = xlate_slot(vpn, write);
	// The slot belongs to this thread, so no lock is needed. An equal generation means that no
	// area or entry has changed since the permission check that filled it, and that check holds
	// only for the same direction and force.
	if (x.mm == mm && x.vpn == vpn && x.write == write && x.force == force &&
	    x.gen == mm->sim->gen.load(std::memory_order_acquire)) {
		*out = x.pte;
		return true;
	}
	// A second try is made when the handler reported success but left no entry, or when the area
	// changed while the lock was released. After that the access fails.
	for (int tries = 0; tries < 2; tries++) {
		struct vm_area_struct *v;
		const struct vm_operations_struct *ops;
		struct vm_fault vmf;
		{
			Guard g(mm->sim->mu);
			v = vma_containing(mm, addr);
			if (!v || !may_access(v, write, force))
				return false;
			auto it = mm->sim->ptes.find(vpn);
			if (it != mm->sim->ptes.end()) {
				*out = it->second;
				// The generation is read under mu, so it matches the entry stored beside it. A
				// page that has just been faulted in is cached on its next lookup, not on the
				// first.
				x = Xlate{ mm, mm->sim->gen.load(std::memory_order_relaxed), vpn, write, force, it->second };
				return true;
			}
			ops = v->vm_ops;
			if (!ops || !ops->fault) {
				/* anonymous memory */
				struct page *pg = user_page_alloc();
				if (!pg)
					return false;
				// Marked ref, so zap gives the page back, and anon, so sim_mm_dup copies it
				// instead of sharing it.
				Pte p{page_to_pfn(pg), pgprot_val(v->vm_page_prot), false, true, true};
				mm->sim->ptes[vpn] = p;
				mm_changed(mm);
				*out = p;
				return true;
			}
			memset(&vmf, 0, sizeof(vmf));
			vmf.flags = (write ? FAULT_FLAG_WRITE : 0) | FAULT_FLAG_USER;
			// The offset counts pages from the start of the object, not of the area: with 4 KiB
			// pages, an area at 0x40000000 with vm_pgoff 3 turns address 0x40002010 into offset 5.
			// The handler gets the address rounded down to its page.
			vmf.pgoff = v->vm_pgoff + ((addr - v->vm_start) >> PAGE_SHIFT);
			vmf.virtual_address = (void __user *)(uintptr_t)(addr & PAGE_MASK);
		}
		int ret = ops->fault(v, &vmf);
		// The lock was released during the callback, so another thread may have filled the entry
		// or changed the areas. Everything found earlier is looked up again from here on.
		Guard g(mm->sim->mu);
		if (ret & VM_FAULT_ERROR) {
			if (vmf.page)
				put_page(vmf.page);
			return false;
		}
		auto it = mm->sim->ptes.find(vpn);
		// The handler has installed the entry itself, for instance with vm_insert_pfn, and there
		// is no page to take over.
		if (ret & VM_FAULT_NOPAGE) {
			if (it == mm->sim->ptes.end())
				continue;
			*out = it->second;
			return true;
		}
		if (!vmf.page)
			return false;
		// Another thread filled the entry first. Its entry wins, and the reference that came with
		// this page is dropped.
		if (it != mm->sim->ptes.end()) {
			put_page(vmf.page);
			*out = it->second;
			return true;
		}
		struct vm_area_struct *now = vma_containing(mm, addr);
		if (now != v) {
			put_page(vmf.page);
			continue;
		}
		// The reference the handler took passes to the entry, so there is no get_page here.
		Pte p{page_to_pfn(vmf.page), pgprot_val(v->vm_page_prot), false, true, false};
		mm->sim->ptes[vpn] = p;
		mm_changed(mm);
		*out = p;
		return true;
	}
	return false;
}

/* A RAM page a mapping shows: it must still belong to someone. */
bool ram_page_ok(unsigned long pfn)
{
	/* the page states are stored atomically, so the usual case needs no
	 * memory lock (taken on every user copy, by every thread) */
	if (ram_page_accessible(pfn) && __atomic_load_n(&pinfo[pfn].state, __ATOMIC_RELAXED) == P_ALLOC)
		return true;
	MemGuard g(lock());
	if (!ram_page_accessible(pfn)) {
		// A reserved frame is refused without a report. user_xfer then reads zeros from it and
		// drops writes to it.
		if (pinfo[pfn].state != P_RESERVED)
			fault(F_BAD_TRANSLATION, "a user mapping shows page frame 0x%lx, which does not exist", pfn);
		return false;
	}
	if (pinfo[pfn].state != P_ALLOC)
		fault(F_BAD_TRANSLATION, "a user mapping shows page frame 0x%lx, which has been freed", pfn);
	return true;
}

void io_bytes(uint64_t phys, uint8_t *buf, size_t n, bool write)
{
	while (n) {
		// Aligned words go out as single 4-byte accesses and the rest as bytes: 7 bytes from an
		// address ending in 2 become two bytes, one word and one byte. The first byte of the
		// buffer is the most significant, so 12 34 56 78 travels as 0x12345678.
		if (!(phys & 3) && n >= 4) {
			if (write) {
				uint64_t v = (uint64_t)buf[0] << 24 | (uint64_t)buf[1] << 16 | (uint64_t)buf[2] << 8 | buf[3];
				io_access(phys, 4, true, true, v, true);
			} else {
				uint64_t v = io_access(phys, 4, true, false, 0, true);
				buf[0] = (uint8_t)(v >> 24);
				buf[1] = (uint8_t)(v >> 16);
				buf[2] = (uint8_t)(v >> 8);
				buf[3] = (uint8_t)v;
			}
			phys += 4, buf += 4, n -= 4;
		} else {
			if (write)
				io_access(phys, 1, true, true, *buf, true);
			else
				*buf = (uint8_t)io_access(phys, 1, true, false, 0, true);
			phys++, buf++, n--;
		}
	}
}

// The result can still be null when the current task has no address space, so callers check it or
// pass it to user_xfer, which does.
mm_struct *mm_or_current(mm_struct *mm)
{
	return mm ? mm : sim::current_mm();
}

} // namespace

namespace simmem {

// Copies page by page and returns the number of bytes done. A bad address stops it there, and what
// was copied before stays copied, so callers must compare the result with n.
size_t user_xfer(struct mm_struct *mm, unsigned long uaddr, void *buf, size_t n, bool write, bool force)
{
	if (!mm)
		return 0;
	size_t done = 0;
	uint8_t bounce[PAGE_SIZE];
	while (done < n) {
		uint64_t a = (uint64_t)uaddr + done;
		if (a >= TASK_SIZE)
			break;
		size_t off = (size_t)(a & (PAGE - 1));
		// Stops at the page boundary, because the next page may have a different kind of entry:
		// with 4 KiB pages, 0x30 bytes at offset 0xff0 are copied as 0x10 and then 0x20.
		size_t chunk = n - done < PAGE - off ? n - done : PAGE - off;
		Pte pte;
		if (!fault_in(mm, (unsigned long)a, write, force, &pte))
			break;
		char *kb = (char *)buf + done;
		if (pte.io) {
			uint64_t phys = ((uint64_t)pte.pfn << PAGE_SHIFT) + off;
			if (write)
				memcpy(bounce, kb, chunk);
			io_bytes(phys, bounce, chunk, write);
			if (!write)
				memcpy(kb, bounce, chunk);
		} else if (ram_page_ok(pte.pfn)) {
			char *p = pfn_addr(pte.pfn) + off;
			if (!SIM_SANITIZED) {
				/* no sanitizer to check the kernel's side: one copy */
				if (write)
					raw_copy(p, kb, chunk);
				else
					raw_copy(kb, p, chunk);
			} else if (write) {
				// Going through the bounce buffer leaves the kernel buffer to plain memcpy, which
				// a sanitizer can check.
				memcpy(bounce, kb, chunk);
				raw_copy(p, bounce, chunk);
			} else {
				raw_copy(bounce, p, chunk);
				memcpy(kb, bounce, chunk);
			}
		} else if (!write) {
			// The page has an entry but its frame is refused, so the reader gets zeros and not
			// stale buffer contents. The bytes still count as done.
			memset(kb, 0, chunk);
		}
		done += chunk;
	}
	return done;
}

} // namespace simmem

/* ---- address spaces ---- */

extern "C" struct mm_struct *sim_mm_create(void)
{
	init();
	auto *mm = (struct mm_struct *)calloc(1, sizeof(struct mm_struct));
	mm->sim = new sim_mm;
	// Takes a fresh generation before first use. If this struct lands at the address of a
	// destroyed space, a thread's old slots for that address no longer match.
	mm_changed(mm);
	mm->mm_users = 1;
	mm->mm_count = 1;
	mm->task_size = TASK_SIZE;
	mm->mmap_base = MMAP_BASE;
	mm->flags = SUID_DUMP_USER;
	mm->binfmt = &elf_format;
#ifdef SIM_MM_HAS_MMAP_SEM
	init_rwsem(&mm->mmap_sem);
#endif
	return mm;
}

static void mm_free(struct mm_struct *mm)
{
	std::vector<struct vm_area_struct *> ended;
	{
		Guard g(mm->sim->mu);
		while (mm->mmap) {
			struct vm_area_struct *v = mm->mmap;
			vma_unlink(mm, v);
			zap(mm, v->vm_start, v->vm_end);
			ended.push_back(v);
		}
		// Catches entries that lie outside the areas just removed.
		zap(mm, 0, TASK_SIZE);
	}
	for (auto *v : ended)
		vma_end(v);
	// Freed last, because the close operations run by vma_end still reach the space through vm_mm
	// and may need its lock.
	delete mm->sim;
	free(mm);
}

extern "C" void mmput(struct mm_struct *mm)
{
	if (!mm)
		return;
	// The caller that drops the last user tears the space down, and with it runs the drivers'
	// close operations, so mmput must not be called with mu held.
	if (__atomic_sub_fetch(&mm->mm_users, 1, __ATOMIC_ACQ_REL) == 0)
		mm_free(mm);
}

extern "C" void sim_mm_destroy(struct mm_struct *mm)
{
	mmput(mm);
}

// Kernel threads and tasks without a space give null. Otherwise the caller owns a user reference
// and must drop it with mmput.
extern "C" struct mm_struct *get_task_mm(struct task_struct *task)
{
	if (!task || (task->flags & PF_KTHREAD) || !task->mm)
		return nullptr;
	__atomic_add_fetch(&task->mm->mm_users, 1, __ATOMIC_ACQ_REL);
	return task->mm;
}

extern "C" struct mm_struct *sim_mm_dup(struct mm_struct *old)
{
	struct mm_struct *mm = sim_mm_create();
	std::vector<struct vm_area_struct *> opened;
	{
		Guard g(old->sim->mu);
		mm->start_code = old->start_code;
		mm->end_code = old->end_code;
		mm->start_data = old->start_data;
		mm->end_data = old->end_data;
		mm->start_brk = old->start_brk;
		mm->brk = old->brk;
		mm->start_stack = old->start_stack;
		mm->flags = old->flags;
		mm->binfmt = old->binfmt;
		mm->arg_start = old->arg_start;
		mm->arg_end = old->arg_end;
		mm->env_start = old->env_start;
		mm->env_end = old->env_end;
		mm->def_flags = old->def_flags;
		for (struct vm_area_struct *v = old->mmap; v; v = v->vm_next) {
			// The entries are skipped along with the area, so the new space has a hole there.
			if (v->vm_flags & VM_DONTCOPY)
				continue;
			auto *n = (struct vm_area_struct *)calloc(1, sizeof(struct vm_area_struct));
			*n = *v;
			// Replaces the links and vm_mm copied from the old area and counts the new one in this
			// space.
			vma_link(mm, n);
			if (n->vm_file)
				sim_vma_file_get(n->vm_file);
			opened.push_back(n);
			auto it = old->sim->ptes.lower_bound(v->vm_start >> PAGE_SHIFT);
			for (; it != old->sim->ptes.end() && it->first < (v->vm_end >> PAGE_SHIFT); ++it) {
				Pte p = it->second;
				// Private anonymous pages are copied at once, so later writes in one space do not
				// show in the other. Other entries share the frame, with a reference of their own
				// if the old entry held one.
				if (p.anon && !(v->vm_flags & VM_SHARED)) {
					struct page *pg = user_page_alloc();
					if (!pg)
						continue;
					raw_copy(page_address(pg), pfn_addr(p.pfn), PAGE_SIZE);
					p.pfn = page_to_pfn(pg);
				} else if (p.ref) {
					get_page(pfn_to_page(p.pfn));
				}
				mm->sim->ptes[it->first] = p;
			}
		}
		// Stamps the entries added since the last vma_link.
		mm_changed(mm);
	}
	run_opens(opened);
	return mm;
}

/* ---- what drivers call ---- */

extern "C" pgprot_t vm_get_page_prot(unsigned long vm_flags)
{
	// The missing _PAGE_RW of a private area does not stop writes made through user_xfer, because
	// fault_in goes by vm_flags. It shows only in the protection bits that are stored and
	// reported.
	unsigned long p = _PAGE_PRESENT | _PAGE_ACCESSED;
	if (vm_flags & (VM_READ | VM_WRITE | VM_EXEC))
		p |= _PAGE_USER;
	/* a private writable mapping is read-only until copied on write */
	if ((vm_flags & VM_WRITE) && (vm_flags & VM_SHARED))
		p |= _PAGE_RW;
	if (vm_flags & VM_EXEC)
		p |= _PAGE_EXEC;
	return __pgprot(p);
}

// Returns the first area that ends above addr, which may also start above it: with areas at
// [0x1000, 0x2000) and [0x5000, 0x6000), address 0x3000 gives the second. Callers that need addr
// to be inside must check vm_start as well.
extern "C" struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr)
{
	if (!mm)
		return nullptr;
	Guard g(mm->sim->mu);
	for (struct vm_area_struct *v = mm->mmap; v; v = v->vm_next)
		if (v->vm_end > addr)
			return v;
	return nullptr;
}

static int bad_range(struct vm_area_struct *vma, unsigned long addr, unsigned long end, const char *what)
{
	printk(KERN_ERR "%s: [0x%lx, 0x%lx) is outside the area [0x%lx, 0x%lx)\n", what, addr, end,
	       vma->vm_start, vma->vm_end);
	WARN_ON(1);
	return -EINVAL;
}

extern "C" int remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn,
			       unsigned long size, pgprot_t prot)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long end = addr + PAGE_ALIGN(size);
	if (addr & (PAGE - 1))
		return -EINVAL;
	if (!mm) {
		printk(KERN_ERR "remap_pfn_range: the area belongs to no address space\n");
		WARN_ON(1);
		return -EINVAL;
	}
	// The first test catches both a size of zero and a range that wraps.
	if (end <= addr || addr < vma->vm_start || end > vma->vm_end)
		return bad_range(vma, addr, end, "remap_pfn_range");
	/* a private writable mapping must be remapped whole */
	if ((vma->vm_flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE) {
		if (addr != vma->vm_start || end != vma->vm_end)
			return -EINVAL;
		// Records the first frame, which is meaningful only because the range was just found to
		// cover the whole area.
		vma->vm_pgoff = pfn;
	}
	{
		MemGuard g(lock());
		// Asked before any entry is written, so a refused allocation leaves no partial mapping.
		if (should_fail(sim::ALLOC_PGTABLE, end - addr, nullptr))
			return -ENOMEM;
	}
	Guard g(mm->sim->mu);
	vma->vm_flags |= VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP;
	mm_changed(mm);
	unsigned long n = (end - addr) >> PAGE_SHIFT;
	// The whole range is checked before the first entry is written, so -EBUSY adds none.
	for (unsigned long i = 0; i < n; i++)
		if (mm->sim->ptes.count((addr >> PAGE_SHIFT) + i)) {
			printk(KERN_ERR "remap_pfn_range: 0x%lx is already mapped\n", addr + i * PAGE);
			WARN_ON(1);
			return -EBUSY;
		}
	for (unsigned long i = 0; i < n; i++) {
		unsigned long f = pfn + i;
		// Frames from ram_pages upwards count as device space and are routed to io_access. No
		// reference is taken even on RAM, so the driver has to keep the memory alive while it is
		// mapped.
		mm->sim->ptes[(addr >> PAGE_SHIFT) + i] = Pte{f, pgprot_val(prot), f >= ram_pages, false, false};
	}
	mm_changed(mm);
	return 0;
}

extern "C" int vm_iomap_memory(struct vm_area_struct *vma, phys_addr_t start, unsigned long len)
{
	if (start + len < start)
		return -EINVAL;
	// The offset of start within its page is added so that the last bytes are covered. With 4 KiB
	// pages, start 0x10000800 and length 0x1000 span two pages from frame 0x10000. With vm_pgoff 1
	// only frame 0x10001 is left, and a two-page area is refused.
	unsigned long long total = len + (start & (PAGE - 1));
	unsigned long pfn = (unsigned long)(start >> PAGE_SHIFT);
	unsigned long pages = (unsigned long)((total + PAGE - 1) >> PAGE_SHIFT);
	if (pfn + pages < pfn || vma->vm_pgoff > pages)
		return -EINVAL;
	pfn += vma->vm_pgoff;
	pages -= vma->vm_pgoff;
	unsigned long vm_len = vma->vm_end - vma->vm_start;
	if ((vm_len >> PAGE_SHIFT) > pages)
		return -EINVAL;
	return remap_pfn_range(vma, vma->vm_start, pfn, vm_len, vma->vm_page_prot);
}

extern "C" int vm_insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page)
{
	struct mm_struct *mm = vma->vm_mm;
	if (!mm || addr < vma->vm_start || addr >= vma->vm_end)
		return -EFAULT;
	// A count of zero means nobody owns the page, so there is nothing to share.
	if (!page_count(page))
		return -EINVAL;
	if (vma->vm_flags & VM_PFNMAP) {
		printk(KERN_ERR "vm_insert_page into a VM_PFNMAP area\n");
		WARN_ON(1);
		return -EINVAL;
	}
	{
		MemGuard g(lock());
		if (should_fail(sim::ALLOC_PGTABLE, PAGE, nullptr))
			return -ENOMEM;
	}
	Guard g(mm->sim->mu);
	vma->vm_flags |= VM_MIXEDMAP;
	mm_changed(mm);
	unsigned long vpn = addr >> PAGE_SHIFT;
	if (mm->sim->ptes.count(vpn))
		return -EBUSY;
	// The mapping takes a reference of its own, dropped by zap, and the caller keeps its own. It
	// comes after the -EBUSY check, so no failure path has to undo it.
	get_page(page);
	mm->sim->ptes[vpn] = Pte{page_to_pfn(page), pgprot_val(vma->vm_page_prot), false, true, false};
	mm_changed(mm);
	return 0;
}

extern "C" int vm_insert_pfn(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn)
{
	struct mm_struct *mm = vma->vm_mm;
	// Unlike vm_insert_page, this does not set the flag itself: the driver must have marked the
	// area beforehand.
	if (!(vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP))) {
		printk(KERN_ERR "vm_insert_pfn into an area without VM_PFNMAP or VM_MIXEDMAP\n");
		WARN_ON(1);
		return -EINVAL;
	}
	if (!mm || addr < vma->vm_start || addr >= vma->vm_end)
		return -EFAULT;
	{
		MemGuard g(lock());
		if (should_fail(sim::ALLOC_PGTABLE, PAGE, nullptr))
			return -ENOMEM;
	}
	Guard g(mm->sim->mu);
	unsigned long vpn = addr >> PAGE_SHIFT;
	if (mm->sim->ptes.count(vpn))
		return -EBUSY;
	// No reference is taken, and the frame may be RAM or device space, as in remap_pfn_range.
	mm->sim->ptes[vpn] = Pte{pfn, pgprot_val(vma->vm_page_prot), pfn >= ram_pages, false, false};
	mm_changed(mm);
	return 0;
}

extern "C" int zap_vma_ptes(struct vm_area_struct *vma, unsigned long address, unsigned long size)
{
	if (!vma->vm_mm || address < vma->vm_start || address + size > vma->vm_end ||
	    !(vma->vm_flags & VM_PFNMAP))
		return -1;
	Guard g(vma->vm_mm->sim->mu);
	// The area itself stays, so if it has a fault handler, the next touch calls that again.
	zap(vma->vm_mm, address, address + size);
	return 0;
}

namespace {
pte_t pte_word(const Pte &p)
{
	// The frame number is widened before the shift, so that frames above 4 GiB keep their upper
	// bits where long is 32 bits. With 4 KiB pages, frame 0x123 gives 0x123000 plus the protection
	// bits.
	return __pte((unsigned long long)p.pfn << PAGE_SHIFT | p.prot | _PAGE_PRESENT);
}
} // namespace

extern "C" pte_t ptep_clear_flush(struct vm_area_struct *vma, unsigned long address, pte_t *ptep)
{
	struct mm_struct *mm = vma ? vma->vm_mm : nullptr;
	pte_t old = ptep ? *ptep : __pte(0);
	if (!mm)
		return old;
	Guard g(mm->sim->mu);
	auto it = mm->sim->ptes.find(address >> PAGE_SHIFT);
	if (it != mm->sim->ptes.end()) {
		// The map is what counts: its entry replaces the value read through ptep, which is only a
		// copy made by user_ptep. Unlike zap, this leaves the page's reference count alone.
		old = pte_word(it->second);
		mm->sim->ptes.erase(it);
		mm_changed(mm);
	}
	if (ptep)
		*ptep = __pte(0);
	return old;
}

extern "C" int remap_vmalloc_range(struct vm_area_struct *vma, void *addr, unsigned long pgoff)
{
	uintptr_t start;
	size_t size;
	unsigned flags;
	{
		MemGuard g(lock());
		if (!vmalloc_area(addr, &start, &size, &flags))
			return -EINVAL;
	}
	if (!(flags & R_USERMAP) || ((uintptr_t)addr & (PAGE - 1)))
		return -EINVAL;
	unsigned long offset = (unsigned long)((uintptr_t)addr - start) + pgoff * PAGE;
	unsigned long usize = vma->vm_end - vma->vm_start;
	// Testing the offset first keeps the subtraction from going below zero, and subtracting avoids
	// an overflow in offset + usize. For a three-page allocation and an offset of one page, a
	// two-page area fits and a three-page one does not.
	if (offset > PAGE_ALIGN(size) || usize > PAGE_ALIGN(size) - offset)
		return -EINVAL;
	for (unsigned long off = 0; off < usize; off += PAGE) {
		int ret = vm_insert_page(vma, vma->vm_start + off, vmalloc_to_page((char *)start + offset + off));
		// Pages inserted before the failure stay mapped. When this runs from an mmap function,
		// user_mmap removes them.
		if (ret)
			return ret;
	}
	vma->vm_flags |= VM_DONTEXPAND | VM_DONTDUMP;
	return 0;
}

static int special_mapping_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	pgoff_t pgoff = vmf->pgoff - vma->vm_pgoff;
	struct page **pages = (struct page **)vma->vm_private_data;
	// The array ends with a null pointer, so the walk stops there and a fault past the last page
	// gives SIGBUS.
	for (; pgoff && *pages; ++pages)
		pgoff--;
	if (*pages) {
		// fault_in hands this reference to the entry, and zap drops it later.
		get_page(*pages);
		vmf->page = *pages;
		return 0;
	}
	return VM_FAULT_SIGBUS;
}

static const struct vm_operations_struct special_mapping_vmops = {
	nullptr, nullptr, special_mapping_fault, nullptr, nullptr,
};

extern "C" int install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len,
				       unsigned long vm_flags, struct page **pages)
{
	if (!mm || (addr & (PAGE - 1)))
		return -EINVAL;
	unsigned long end = addr + PAGE_ALIGN(len);
	if (end <= addr || end > TASK_SIZE)
		return -ENOMEM;
	Guard g(mm->sim->mu);
	if (!range_free(mm, addr, end))
		return -ENOMEM;
	struct vm_area_struct *v = vma_new(addr, end, vm_flags | mm->def_flags | VM_DONTEXPAND);
	v->vm_ops = &special_mapping_vmops;
	// Only the pointer is stored, so the array must stay valid for as long as the mapping exists.
	v->vm_private_data = pages;
	vma_link(mm, v);
	return 0;
}

// Returns how many pages were reached before the first failure, and -EFAULT only if there were
// none. With pages null it just faults the range in.
extern "C" long get_user_pages(struct task_struct *tsk, struct mm_struct *mm, unsigned long start,
			       unsigned long nr_pages, int write, int force, struct page **pages,
			       struct vm_area_struct **vmas)
{
	(void)tsk;
	if (!mm)
		return -EFAULT;
	unsigned long i;
	for (i = 0; i < nr_pages; i++) {
		unsigned long a = (start & PAGE_MASK) + i * PAGE;
		struct vm_area_struct *v;
		{
			Guard g(mm->sim->mu);
			v = vma_containing(mm, a);
			// Frames in such areas may have no struct page to hand out.
			if (!v || (v->vm_flags & (VM_IO | VM_PFNMAP)))
				break;
		}
		Pte pte;
		if (!fault_in(mm, a, write, force, &pte) || pte.io)
			break;
		if (pages) {
			pages[i] = pfn_to_page(pte.pfn);
			// Each page returned carries a reference that the caller must drop with put_page.
			get_page(pages[i]);
		}
		if (vmas)
			vmas[i] = v;
	}
	return i ? (long)i : -EFAULT;
}

extern "C" int access_process_vm(struct task_struct *tsk, unsigned long addr, void *buf, int len, int write)
{
	struct mm_struct *mm = get_task_mm(tsk);
	if (!mm)
		return 0;
	int done = 0;
	while (done < len) {
		unsigned long a = addr + (unsigned long)done;
		int chunk = (int)(PAGE - (a & (PAGE - 1)));
		if (chunk > len - done)
			chunk = len - done;
		struct vm_area_struct *v;
		{
			Guard g(mm->sim->mu);
			v = vma_containing(mm, a);
		}
		if (!v)
			break;
		int n;
		// Device areas cannot be copied like memory, so the driver's access operation does the
		// work, and without one the transfer stops here. Other areas go through user_xfer with
		// force, which ignores the current protection.
		if (v->vm_flags & (VM_IO | VM_PFNMAP)) {
			if (!v->vm_ops || !v->vm_ops->access)
				break;
			n = v->vm_ops->access(v, a, (char *)buf + done, chunk, write);
			if (n <= 0)
				break;
		} else {
			n = (int)user_xfer(mm, a, (char *)buf + done, (size_t)chunk, write, true);
			if (n <= 0)
				break;
		}
		done += n;
		if (n < chunk)
			break;
	}
	// Balances get_task_mm. The loop leaves by break and not by return, so that this is reached on
	// every path.
	mmput(mm);
	return done;
}

/* ---- test side ---- */

namespace sim {

mm_struct *current_mm()
{
	struct task_struct *t = current;
	return t ? t->mm : nullptr;
}

// Makes mm the current task's space until the object is destroyed. It takes no reference, so mm
// must outlive it, and nested objects must end in reverse order for the right space to come back.
UseMm::UseMm(mm_struct *mm) : saved_(current->mm)
{
	current->mm = mm;
}

UseMm::~UseMm()
{
	current->mm = saved_;
}

/* The mapping's address, or a negative errno (IS_ERR_VALUE: on the 32-bit
 * board an address above 2 GiB is negative as a long too). */
static long map_anon(mm_struct *mm, uint32_t addr, size_t len, int prot, bool fixed)
{
	if (!mm)
		return -EINVAL;
	unsigned long l = PAGE_ALIGN((unsigned long)len);
	// Rounding up gives 0 for an empty length and for one so large that it wraps, and both are
	// refused.
	if (!l || (addr & (PAGE - 1)))
		return -EINVAL;
	Guard g(mm->sim->mu);
	if (fixed) {
		if ((uint64_t)addr + l > TASK_SIZE)
			return -EINVAL;
		if (!range_free(mm, addr, addr + l))
			return -EEXIST;
	} else {
		// The lock is held from the search until vma_link, so no other thread can take the gap in
		// between.
		addr = unmapped_area(mm, l);
		if (!addr)
			return -ENOMEM;
	}
	// All the VM_MAY bits are set, so user_protect can later grant any access, whatever prot was
	// at first.
	unsigned long flags = prot_to_vm(prot) | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;
	vma_link(mm, vma_new(addr, addr + l, flags));
	return addr;
}

uint32_t user_map(size_t len, int prot, mm_struct *mm)
{
	long r = map_anon(mm_or_current(mm), 0, len, prot, false);
	return IS_ERR_VALUE(r) ? 0 : (uint32_t)r;
}

int user_map_at(uint32_t addr, size_t len, int prot, mm_struct *mm)
{
	long r = map_anon(mm_or_current(mm), addr, len, prot, true);
	return IS_ERR_VALUE(r) ? (int)r : 0;
}

uint32_t user_alloc(const void *data, size_t len, mm_struct *mm)
{
	mm = mm_or_current(mm);
	// An empty buffer still gets a page, so that 0 can only mean failure.
	uint32_t a = user_map(len ? len : 1, PROT_READ | PROT_WRITE, mm);
	if (a && len && !user_write(a, data, len, mm))
		return 0;
	return a;
}

uint32_t user_string(const std::string &s, mm_struct *mm)
{
	return user_alloc(s.c_str(), s.size() + 1, mm);
}

int user_unmap(uint32_t addr, size_t len, mm_struct *mm)
{
	mm = mm_or_current(mm);
	if (!mm)
		return -EINVAL;
	unsigned long l = PAGE_ALIGN((unsigned long)len);
	if ((addr & (PAGE - 1)) || !l || (uint64_t)addr + l > TASK_SIZE)
		return -EINVAL;
	std::vector<struct vm_area_struct *> opened, ended;
	{
		Guard g(mm->sim->mu);
		unmap_range(mm, addr, addr + l, opened, ended);
	}
	// Opens must run before the ends: an area split off by unmap_range can be in both lists, and
	// vma_end frees it.
	run_opens(opened);
	for (auto *v : ended)
		vma_end(v);
	return 0;
}

int user_protect(uint32_t addr, size_t len, int prot, mm_struct *mm)
{
	mm = mm_or_current(mm);
	if (!mm)
		return -EINVAL;
	unsigned long l = PAGE_ALIGN((unsigned long)len);
	unsigned long end = addr + l;
	if ((addr & (PAGE - 1)) || !l || end > TASK_SIZE)
		return -EINVAL;
	unsigned long want = prot_to_vm(prot);
	std::vector<struct vm_area_struct *> opened;
	int ret = 0;
	{
		Guard g(mm->sim->mu);
		/* the whole range must be mapped, and allow the access */
		unsigned long cur = addr;
		// The first pass changes nothing, so an error leaves the range as it was. cur is the
		// address up to which it is known to be mapped, and an area starting above it reveals a
		// hole.
		for (struct vm_area_struct *v = mm->mmap; v && cur < end; v = v->vm_next) {
			if (v->vm_end <= cur)
				continue;
			if (v->vm_start > cur)
				return -ENOMEM;
			// Each VM_MAY bit sits four places above its access bit, so the shift lines them up.
			// If only VM_MAYREAD is set, asking for VM_WRITE leaves that bit standing and gives
			// -EACCES.
			if (want & ~(v->vm_flags >> 4) & (VM_READ | VM_WRITE | VM_EXEC))
				return -EACCES;
			cur = v->vm_end;
		}
		if (cur < end)
			return -ENOMEM;
		for (struct vm_area_struct *v = mm->mmap; v; v = v->vm_next) {
			if (v->vm_end <= addr || v->vm_start >= end)
				continue;
			if (v->vm_start < addr) {
				// The lower part keeps its protection. The new upper part is next in the list and
				// is changed on the following turn.
				split(mm, v, addr, opened);
				continue;
			}
			if (v->vm_end > end)
				split(mm, v, end, opened);
			v->vm_flags = (v->vm_flags & ~(VM_READ | VM_WRITE | VM_EXEC)) | want;
			unsigned long base = pgprot_val(vm_get_page_prot(v->vm_flags));
			// The cache control bits are kept from the old protection, as vm_flags say nothing
			// about them and a device mapping would otherwise lose the caching its driver chose.
			v->vm_page_prot = __pgprot(base | (pgprot_val(v->vm_page_prot) & _PAGE_CACHE_CTL));
			auto it = mm->sim->ptes.lower_bound(v->vm_start >> PAGE_SHIFT);
			for (; it != mm->sim->ptes.end() && it->first < (v->vm_end >> PAGE_SHIFT); ++it)
				it->second.prot = base | (it->second.prot & _PAGE_CACHE_CTL);
			mm_changed(mm);
		}
	}
	run_opens(opened);
	return ret;
}

// True only if the whole length was copied. After a failure the start of buf may already have been
// overwritten.
bool user_read(uint32_t addr, void *buf, size_t len, mm_struct *mm)
{
	return user_xfer(mm_or_current(mm), addr, buf, len, false, false) == len;
}

bool user_write(uint32_t addr, const void *buf, size_t len, mm_struct *mm)
{
	return user_xfer(mm_or_current(mm), addr, (void *)buf, len, true, false) == len;
}

bool user_read32(uint32_t addr, uint32_t *value, mm_struct *mm)
{
	mm = mm_or_current(mm);
	if (!mm)
		return false;
	// A value that crosses into the next page needs two translations. With 4 KiB pages, offset
	// 0xffc still fits and 0xffd does not.
	if ((addr & (PAGE - 1)) > PAGE - 4)
		return user_read(addr, value, 4, mm);
	Pte pte;
	if (!fault_in(mm, addr, false, false, &pte))
		return false;
	// A device register is read with one 4-byte access in native byte order, where user_read would
	// go through io_bytes and split an unaligned address into bytes.
	if (pte.io) {
		uint64_t phys = ((uint64_t)pte.pfn << PAGE_SHIFT) + (addr & (PAGE - 1));
		*value = (uint32_t)io_access(phys, 4, SIM_IO_NATIVE == SIM_IO_BE, false, 0, true);
		return true;
	}
	return user_read(addr, value, 4, mm);
}

bool user_write32(uint32_t addr, uint32_t value, mm_struct *mm)
{
	mm = mm_or_current(mm);
	if (!mm)
		return false;
	if ((addr & (PAGE - 1)) > PAGE - 4)
		return user_write(addr, &value, 4, mm);
	Pte pte;
	if (!fault_in(mm, addr, true, false, &pte))
		return false;
	// As in user_read32, the device model sees a single 4-byte write.
	if (pte.io) {
		uint64_t phys = ((uint64_t)pte.pfn << PAGE_SHIFT) + (addr & (PAGE - 1));
		io_access(phys, 4, SIM_IO_NATIVE == SIM_IO_BE, true, value, true);
		return true;
	}
	return user_write(addr, &value, 4, mm);
}

std::vector<uint8_t> user_bytes(uint32_t addr, size_t len, mm_struct *mm)
{
	std::vector<uint8_t> v(len);
	// Empty on failure, which cannot be told from a successful read of length 0.
	if (!user_read(addr, v.data(), len, mm))
		v.clear();
	return v;
}

// Unlike find_vma, returns null when addr falls in a hole.
vm_area_struct *user_find_vma(uint32_t addr, mm_struct *mm)
{
	mm = mm_or_current(mm);
	if (!mm)
		return nullptr;
	Guard g(mm->sim->mu);
	return vma_containing(mm, addr);
}

// The vector is a snapshot, but the areas still belong to the space, so the pointers are good only
// until they are unmapped.
std::vector<vm_area_struct *> user_vmas(mm_struct *mm)
{
	std::vector<vm_area_struct *> v;
	mm = mm_or_current(mm);
	if (!mm)
		return v;
	Guard g(mm->sim->mu);
	for (struct vm_area_struct *a = mm->mmap; a; a = a->vm_next)
		v.push_back(a);
	return v;
}

// Looks without faulting in, so a mapped page that nobody has touched yet is reported as not
// present.
UserPte user_pte(uint32_t addr, mm_struct *mm)
{
	UserPte r{};
	mm = mm_or_current(mm);
	if (!mm)
		return r;
	Guard g(mm->sim->mu);
	auto it = mm->sim->ptes.find(addr >> PAGE_SHIFT);
	if (it == mm->sim->ptes.end())
		return r;
	r.present = true;
	r.ram = !it->second.io;
	r.phys = (uint64_t)it->second.pfn << PAGE_SHIFT;
	r.prot = it->second.prot;
	return r;
}

void *user_ptep(uint32_t addr, mm_struct *mm)
{
	mm = mm_or_current(mm);
	if (!mm)
		return nullptr;
	Guard g(mm->sim->mu);
	if (!vma_containing(mm, addr))
		return nullptr;
	unsigned long vpn = addr >> PAGE_SHIFT;
	auto it = mm->sim->ptes.find(vpn);
	// Elements of a std::map do not move, so the pointer stays valid while others are added. The
	// word is refreshed only by this call: later changes to the entry do not appear in it, and
	// writing to it does not change the entry.
	pte_t &w = mm->sim->words[vpn];
	w = it == mm->sim->ptes.end() ? __pte(0) : pte_word(it->second);
	return &w;
}

long user_mmap(mm_struct *mm, uint32_t addr, size_t len, unsigned long vm_flags, unsigned long pgoff,
	       struct file *file, const std::function<int(vm_area_struct *)> &mmap_fn)
{
	mm = mm_or_current(mm);
	if (!mm)
		return -EINVAL;
	unsigned long l = PAGE_ALIGN((unsigned long)len);
	if (!l || l > TASK_SIZE || (addr & (PAGE - 1)))
		return -EINVAL;
	if (addr) {
		if ((uint64_t)addr + l > TASK_SIZE)
			return -ENOMEM;
		// A requested address replaces whatever is mapped there, including when the mmap function
		// fails later.
		int r = user_unmap(addr, l, mm);
		if (r)
			return r;
	}
	struct vm_area_struct *v;
	{
		Guard g(mm->sim->mu);
		if (!addr) {
			addr = unmapped_area(mm, l);
			if (!addr)
				return -ENOMEM;
		} else if (!range_free(mm, addr, addr + l)) {
			return -ENOMEM;
		}
		v = vma_new(addr, addr + l, vm_flags);
		v->vm_pgoff = pgoff;
		v->vm_file = file;
		vma_link(mm, v);
	}
	if (file)
		sim_vma_file_get(file);
	// Called without mu, with the area already linked, so that the driver can use remap_pfn_range
	// or vm_insert_page on it.
	int ret = mmap_fn ? mmap_fn(v) : 0;
	if (ret) {
		{
			Guard g(mm->sim->mu);
			// Undone by hand and not with vma_end, so the close operation is not called for a
			// mapping that was never established.
			vma_unlink(mm, v);
			zap(mm, v->vm_start, v->vm_end);
		}
		if (file)
			sim_vma_file_put(file);
		free(v);
		return ret;
	}
	return (long)v->vm_start;
}

unsigned long mmap_vm_flags(int prot, int map_flags)
{
	// Without MAP_SHARED the area counts as private, which makes vm_get_page_prot leave out
	// _PAGE_RW and sim_mm_dup copy its anonymous pages.
	unsigned long f = prot_to_vm(prot) | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;
	if (map_flags & MAP_SHARED)
		f |= VM_SHARED | VM_MAYSHARE;
	if (map_flags & MAP_GROWSDOWN)
		f |= VM_GROWSDOWN;
	if (map_flags & MAP_LOCKED)
		f |= VM_LOCKED;
	if (map_flags & MAP_NORESERVE)
		f |= VM_NORESERVE;
	return f;
}

} // namespace sim
