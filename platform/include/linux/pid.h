#pragma once
/* Process ids as reference-counted objects, and lookups by number. */
#include <linux/types.h>
#include <asm/atomic.h>

enum pid_type {
	PIDTYPE_PID,
	PIDTYPE_PGID,
	PIDTYPE_SID,
	PIDTYPE_MAX
};

struct task_struct;

struct pid {
	atomic_t count;
	int nr;
	struct task_struct *task; /* NULL once the task is reaped */
	/* further owners of the same id after the first (attach_pid) */
	struct task_struct *more[4];
};

#ifdef __cplusplus
extern "C" {
#endif
struct pid *get_pid(struct pid *pid);
void put_pid(struct pid *pid);
struct pid *find_vpid(int nr);
struct pid *find_get_pid(int nr);
struct task_struct *pid_task(struct pid *pid, enum pid_type type);
struct task_struct *get_pid_task(struct pid *pid, enum pid_type type);
struct pid *get_task_pid(struct task_struct *task, enum pid_type type);
struct task_struct *find_task_by_vpid(pid_t nr);
struct task_struct *find_task_by_pid_ns(pid_t nr, void *ns);
/* Makes task an owner of pid (lookups find the first owner). */
void attach_pid(struct task_struct *task, enum pid_type type, struct pid *pid);
#ifdef __cplusplus
}
#endif

static inline pid_t pid_nr(struct pid *pid) { return pid ? pid->nr : 0; }
static inline pid_t pid_vnr(struct pid *pid) { return pid_nr(pid); }
