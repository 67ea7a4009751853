// Copies between kernel memory and the current process's user memory,
// translated through its address space (a hole or a missing right stops a
// copy exactly where it begins).
#include "mem_internal.h"

#include <linux/kernel.h>
#include <linux/sched.h>
#include <asm/uaccess.h>
#include <sim/user.h>

#include <cstring>
#include <functional>

namespace {

// Highest address a user access may touch, inclusive and kept per thread. The value ~0UL is the
// marker that kernel_ds() tests for; it turns the copy routines below into plain memory operations
// on kernel pointers.
thread_local unsigned long addr_limit __attribute__((tls_model("initial-exec"))) = TASK_SIZE - 1;

bool kernel_ds() { return addr_limit == ~0UL; }

/* Sleeping is allowed only where a page may be faulted in. */
void might_fault()
{
	if (!kernel_ds())
		might_sleep();
}

struct mm_struct *cur_mm()
{
	struct task_struct *t = current;
	return t ? t->mm : nullptr;
}

/* A test's hook run after every copy from user memory (a process
 * changing its memory between two reads of the kernel). */
thread_local std::function<void()> *after_copy_in;

// Returns the number of bytes moved, while the exported copy routines return the number left, so
// callers subtract. One buffer pointer serves both directions, which is why the to-user callers
// cast const away.
unsigned long xfer(unsigned long uaddr, void *kbuf, unsigned long n, bool write)
{
	unsigned long done = (unsigned long)simmem::user_xfer(cur_mm(), uaddr, kbuf, n, write, false);
	if (!write && after_copy_in && *after_copy_in) {
		// The hook is copied before it runs because it may itself call set_after_copy_from_user,
		// which would replace the function while it is executing.
		std::function<void()> fn = *after_copy_in;
		fn();
	}
	return done;
}

/* The kernel's rule for a range that reaches past the user limit: the
 * part below it is tried, the rest counts as not copied. */
unsigned long usable_len(unsigned long addr, unsigned long n)
{
	if (sim_access_ok(addr, n))
		return n;
	// With addr 40 bytes below TASK_SIZE and n = 100, the range check fails and 40 is returned; an
	// addr at or above TASK_SIZE gives 0.
	if (addr < TASK_SIZE)
		return TASK_SIZE - addr;
	return 0;
}

} // namespace

extern "C" mm_segment_t get_fs(void)
{
	return __sim_segment(addr_limit);
}

extern "C" void set_fs(mm_segment_t fs)
{
	addr_limit = fs.seg;
}

extern "C" int sim_access_ok(unsigned long addr, unsigned long size)
{
	if (kernel_ds())
		return 1;
	if (addr > addr_limit)
		return 0;
	// Comparing size - 1 with the room left avoids computing addr + size, which could wrap. Size 0
	// is tested first because 0 - 1 would wrap too. At addr == addr_limit, size 1 passes (0 <= 0)
	// and size 2 fails.
	return size == 0 || size - 1 <= addr_limit - addr;
}

// Makes no sleep check and no range check, and on a short copy leaves the tail of the buffer as it
// was. __copy_from_user adds the sleep check and the zeroing.
extern "C" unsigned long __copy_from_user_inatomic(void *to, const void __user *from, unsigned long n)
{
	if (kernel_ds()) {
		memcpy(to, (const void *)from, n);
		return 0;
	}
	unsigned long done = xfer((unsigned long)from, to, n, false);
	return n - done;
}

extern "C" unsigned long __copy_to_user_inatomic(void __user *to, const void *from, unsigned long n)
{
	if (kernel_ds()) {
		memcpy((void *)to, from, n);
		return 0;
	}
	unsigned long done = xfer((unsigned long)to, (void *)from, n, true);
	return n - done;
}

extern "C" unsigned long __copy_from_user(void *to, const void __user *from, unsigned long n)
{
	might_fault();
	unsigned long left = __copy_from_user_inatomic(to, from, n);
	// The part that did not arrive is cleared so the caller can't use stale kernel bytes: with n =
	// 100 and left = 30, bytes 70 to 99 become zero.
	if (left)
		memset((char *)to + (n - left), 0, left);
	return left;
}

extern "C" unsigned long __copy_to_user(void __user *to, const void *from, unsigned long n)
{
	might_fault();
	return __copy_to_user_inatomic(to, from, n);
}

extern "C" unsigned long copy_from_user(void *to, const void __user *from, unsigned long n)
{
	might_fault();
	if (kernel_ds()) {
		memcpy(to, (const void *)from, n);
		return 0;
	}
	unsigned long try_n = usable_len((unsigned long)from, n);
	unsigned long done = try_n ? xfer((unsigned long)from, to, try_n, false) : 0;
	// Covers both a range cut by usable_len and a copy stopped by a hole: either way the buffer is
	// filled up to n and the shortfall is returned.
	if (done < n)
		memset((char *)to + done, 0, n - done);
	return n - done;
}

extern "C" unsigned long copy_to_user(void __user *to, const void *from, unsigned long n)
{
	might_fault();
	if (kernel_ds()) {
		memcpy((void *)to, from, n);
		return 0;
	}
	unsigned long try_n = usable_len((unsigned long)to, n);
	unsigned long done = try_n ? xfer((unsigned long)to, (void *)from, try_n, true) : 0;
	return n - done;
}

// Writes from one static page of zeros, so a chunk can't exceed PAGE_SIZE. A short chunk ends the
// loop, and the bytes not cleared are returned.
static unsigned long clear_range(unsigned long addr, unsigned long n)
{
	static const char zeros[PAGE_SIZE] = {};
	unsigned long done = 0;
	while (done < n) {
		unsigned long chunk = n - done < PAGE_SIZE ? n - done : PAGE_SIZE;
		unsigned long d = xfer(addr + done, (void *)zeros, chunk, true);
		done += d;
		if (d < chunk)
			break;
	}
	return n - done;
}

extern "C" unsigned long __clear_user(void __user *to, unsigned long n)
{
	might_fault();
	if (kernel_ds()) {
		memset((void *)to, 0, n);
		return 0;
	}
	return clear_range((unsigned long)to, n);
}

extern "C" unsigned long clear_user(void __user *to, unsigned long n)
{
	might_fault();
	if (kernel_ds()) {
		memset((void *)to, 0, n);
		return 0;
	}
	unsigned long try_n = usable_len((unsigned long)to, n);
	// Bytes beyond the limit are added to those clear_range left: n = 100, try_n = 40 and 10
	// uncleared give 70.
	return try_n ? clear_range((unsigned long)to, try_n) + (n - try_n) : n;
}

// Returns the length without the terminator, or count when no terminator was found, in which case
// dst is not terminated.
extern "C" long strncpy_from_user(char *dst, const char __user *src, long count)
{
	might_fault();
	if (count <= 0)
		return 0;
	if (kernel_ds()) {
		const char *s = (const char *)src;
		long i = 0;
		for (; i < count; i++)
			if (!(dst[i] = s[i]))
				return i;
		return count;
	}
	unsigned long addr = (unsigned long)src;
	if (addr >= TASK_SIZE)
		return -EFAULT;
	/* what lies below the user limit */
	unsigned long max = TASK_SIZE - addr;
	long i = 0;
	while (i < count) {
		if ((unsigned long)i >= max)
			return -EFAULT;
		unsigned long a = addr + (unsigned long)i;
		// A chunk ends at the page boundary, so the next page isn't touched before this one has
		// been searched. With 4096-byte pages, an address ending in 0xff0 gives 16 bytes.
		unsigned long chunk = PAGE_SIZE - (a & (PAGE_SIZE - 1));
		if (chunk > (unsigned long)(count - i))
			chunk = (unsigned long)(count - i);
		if (chunk > max - (unsigned long)i)
			chunk = max - (unsigned long)i;
		unsigned long d = xfer(a, dst + i, chunk, false);
		// The search comes before the short-copy test, so a string that ends just ahead of a hole
		// still succeeds.
		for (unsigned long k = 0; k < d; k++)
			if (!dst[i + (long)k])
				return i + (long)k;
		i += (long)d;
		if (d < chunk)
			return -EFAULT;
	}
	return count;
}

// Counts the terminator, unlike strncpy_from_user: "abc" gives 4. A fault gives 0, and n + 1 means
// no terminator within n bytes.
extern "C" long strnlen_user(const char __user *str, long n)
{
	might_fault();
	if (n <= 0)
		return 0;
	if (kernel_ds()) {
		long len = (long)strnlen((const char *)str, (size_t)n);
		return len < n ? len + 1 : n + 1;
	}
	unsigned long addr = (unsigned long)str;
	if (addr >= TASK_SIZE)
		return 0;
	long i = 0;
	char buf[256];
	while (i < n) {
		unsigned long a = addr + (unsigned long)i;
		if (a >= TASK_SIZE)
			return 0;
		unsigned long chunk = PAGE_SIZE - (a & (PAGE_SIZE - 1));
		if (chunk > sizeof(buf))
			chunk = sizeof(buf);
		if (chunk > (unsigned long)(n - i))
			chunk = (unsigned long)(n - i);
		unsigned long d = xfer(a, buf, chunk, false);
		for (unsigned long k = 0; k < d; k++)
			if (!buf[k])
				return i + (long)k + 1;
		i += (long)d;
		if (d < chunk)
			return 0;
	}
	return n + 1;
}

// Succeeds only if the whole value arrives; otherwise the destination is zeroed, so a partly read
// value is not left behind. A zero check skips the range test.
extern "C" int __sim_get_user(void *kdst, const void __user *usrc, unsigned long size, int check)
{
	might_fault();
	if (kernel_ds()) {
		memcpy(kdst, (const void *)usrc, size);
		return 0;
	}
	if ((check && !sim_access_ok((unsigned long)usrc, size)) ||
	    xfer((unsigned long)usrc, kdst, size, false) != size) {
		memset(kdst, 0, size);
		return -EFAULT;
	}
	return 0;
}

extern "C" int __sim_put_user(const void *ksrc, void __user *udst, unsigned long size, int check)
{
	might_fault();
	if (kernel_ds()) {
		memcpy((void *)udst, ksrc, size);
		return 0;
	}
	if (check && !sim_access_ok((unsigned long)udst, size))
		return -EFAULT;
	return xfer((unsigned long)udst, (void *)ksrc, size, true) == size ? 0 : -EFAULT;
}

namespace sim {

void set_after_copy_from_user(std::function<void()> fn)
{
	// The static owns the function for this thread and after_copy_in just points at it. Passing an
	// empty function resets the pointer to null, which turns the hook off.
	static thread_local std::function<void()> hook;
	hook = std::move(fn);
	after_copy_in = hook ? &hook : nullptr;
}

} // namespace sim
