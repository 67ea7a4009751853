#pragma once
/* Access to user memory. A `void __user *` holds a user address of the
 * current process (below 0xC0000000; on the 64-bit host the pointer's
 * value is that 32-bit address); it is never dereferenced, every access
 * goes through these functions, which translate it through the process's
 * address space. Like the kernel's: copy_to_user / copy_from_user return
 * the number of bytes not copied (a range that runs into a hole copies
 * exactly the bytes before it; copy_from_user zeroes the rest of the
 * kernel buffer); get_user / put_user move one value sized by the
 * pointer's type and return 0 or -EFAULT. All of them may sleep (fault
 * a page in), except the _inatomic forms. Under set_fs(KERNEL_DS) the
 * "user" pointers are kernel pointers. */
#include <linux/types.h>
#include <linux/compiler.h>
#include <linux/errno.h>

#define VERIFY_READ 0
#define VERIFY_WRITE 1

#ifndef TASK_SIZE
#define TASK_SIZE 0xC0000000UL
#endif

typedef struct {
	unsigned long seg;
} mm_segment_t;

static inline mm_segment_t __sim_segment(unsigned long s)
{
	mm_segment_t m = { s };
	return m;
}
#define KERNEL_DS __sim_segment(~0UL)
#define USER_DS __sim_segment(TASK_SIZE - 1)
#define get_ds() KERNEL_DS
#define segment_eq(a, b) ((a).seg == (b).seg)

#ifdef __cplusplus
extern "C" {
#endif
mm_segment_t get_fs(void);
void set_fs(mm_segment_t fs);
int sim_access_ok(unsigned long addr, unsigned long size);

unsigned long copy_to_user(void __user *to, const void *from, unsigned long n);
unsigned long copy_from_user(void *to, const void __user *from, unsigned long n);
unsigned long __copy_to_user(void __user *to, const void *from, unsigned long n);
unsigned long __copy_from_user(void *to, const void __user *from, unsigned long n);
unsigned long __copy_to_user_inatomic(void __user *to, const void *from, unsigned long n);
unsigned long __copy_from_user_inatomic(void *to, const void __user *from, unsigned long n);
unsigned long clear_user(void __user *to, unsigned long n);
unsigned long __clear_user(void __user *to, unsigned long n);
/* Copies up to count bytes of a NUL-terminated string: returns its length
 * (the NUL copied too), count when no NUL came within count bytes (dst is
 * then not terminated), or -EFAULT. */
long strncpy_from_user(char *dst, const char __user *src, long count);
/* Length including the NUL; n + 1 when longer than n; 0 on a fault. */
long strnlen_user(const char __user *str, long n);

/* check: 1 runs access_ok first (get_user), 0 not (__get_user). On a
 * fault *kdst is zeroed. */
int __sim_get_user(void *kdst, const void __user *usrc, unsigned long size, int check);
int __sim_put_user(const void *ksrc, void __user *udst, unsigned long size, int check);
#ifdef __cplusplus
}
#endif

#define access_ok(type, addr, size) sim_access_ok((unsigned long)(addr), (unsigned long)(size))
#define strlen_user(str) strnlen_user((str), 0x7ffffffe)

#define __sim_get_user_x(x, ptr, check) ({ \
	static_assert(sizeof(*(ptr)) == 1 || sizeof(*(ptr)) == 2 || sizeof(*(ptr)) == 4 || \
		      sizeof(*(ptr)) == 8, "get_user of an odd size"); \
	typename __sim_unqual<__typeof__(*(ptr))>::type __gu_val{}; \
	int __gu_err = __sim_get_user(&__gu_val, (const void __user *)(ptr), sizeof(*(ptr)), (check)); \
	(x) = __gu_val; \
	__gu_err; })
#define __sim_put_user_x(x, ptr, check) ({ \
	static_assert(sizeof(*(ptr)) == 1 || sizeof(*(ptr)) == 2 || sizeof(*(ptr)) == 4 || \
		      sizeof(*(ptr)) == 8, "put_user of an odd size"); \
	typename __sim_unqual<__typeof__(*(ptr))>::type __pu_val = (x); \
	__sim_put_user(&__pu_val, (void __user *)(ptr), sizeof(*(ptr)), (check)); })

#define get_user(x, ptr) __sim_get_user_x(x, ptr, 1)
#define __get_user(x, ptr) __sim_get_user_x(x, ptr, 0)
#define put_user(x, ptr) __sim_put_user_x(x, ptr, 1)
#define __put_user(x, ptr) __sim_put_user_x(x, ptr, 0)
