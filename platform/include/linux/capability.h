#pragma once
/* Capabilities. The numbers (CAP_NET_ADMIN 12, CAP_NET_RAW 13,
 * CAP_SYS_ADMIN 21, ...) are those of the C library's kernel headers. */
#include <linux/types.h>
#include_next <linux/capability.h>

#define _KERNEL_CAPABILITY_U32S 2

typedef struct kernel_cap_struct {
	__u32 cap[_KERNEL_CAPABILITY_U32S];
} kernel_cap_t;

struct user_namespace;
struct task_struct;
#ifdef __cplusplus
extern "C" {
#endif
extern struct user_namespace init_user_ns;
#ifdef __cplusplus
}
#endif

#define CAP_EMPTY_SET ((kernel_cap_t){ { 0, 0 } })
#define CAP_FULL_SET ((kernel_cap_t){ { ~0U, CAP_TO_MASK(CAP_LAST_CAP + 1) - 1 } })

#define cap_raise(c, flag) ((c).cap[CAP_TO_INDEX(flag)] |= CAP_TO_MASK(flag))
#define cap_lower(c, flag) ((c).cap[CAP_TO_INDEX(flag)] &= ~CAP_TO_MASK(flag))
#define cap_raised(c, flag) ((c).cap[CAP_TO_INDEX(flag)] & CAP_TO_MASK(flag))

static inline int cap_isclear(const kernel_cap_t a)
{
	return !a.cap[0] && !a.cap[1];
}

#ifdef __cplusplus
extern "C" {
#endif
/* Does the current task hold cap? A granted check marks the task as having
 * used super-user privilege (PF_SUPERPRIV). */
bool capable(int cap);
bool ns_capable(struct user_namespace *ns, int cap);
bool nsown_capable(int cap);
bool has_capability(struct task_struct *t, int cap);
bool has_ns_capability(struct task_struct *t, struct user_namespace *ns, int cap);
bool has_capability_noaudit(struct task_struct *t, int cap);
#ifdef __cplusplus
}
#endif
