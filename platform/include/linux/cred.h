/*
 * Holds who a task acts as: user and group ids plus capability sets in a record shared by
 * reference count. Readers go through the current_ macros; to change something, code takes a copy
 * with prepare_creds, edits it, then passes it to commit_creds, or to abort_creds to give up. The
 * namespace conversions hand ids through unchanged, as ns is ignored.
 */
#pragma once
/* Task credentials: ids and capability sets, reference counted. */
#include <linux/types.h>
#include <linux/capability.h>
#include <asm/atomic.h>

typedef uid_t kuid_t;
typedef gid_t kgid_t;
#define GLOBAL_ROOT_UID ((kuid_t)0)
#define GLOBAL_ROOT_GID ((kgid_t)0)
#define INVALID_UID ((kuid_t)-1)
#define INVALID_GID ((kgid_t)-1)
static inline uid_t __kuid_val(kuid_t uid) { return uid; }
static inline gid_t __kgid_val(kgid_t gid) { return gid; }
static inline bool uid_eq(kuid_t a, kuid_t b) { return a == b; }
static inline bool gid_eq(kgid_t a, kgid_t b) { return a == b; }
/* Only the all-ones value, 4294967295 for a 32-bit uid_t, is refused; 0, the root id, is valid. */
static inline bool uid_valid(kuid_t uid) { return uid != (kuid_t)-1; }
static inline kuid_t make_kuid(struct user_namespace *ns, uid_t uid) { (void)ns; return uid; }
static inline kgid_t make_kgid(struct user_namespace *ns, gid_t gid) { (void)ns; return gid; }
static inline uid_t from_kuid(struct user_namespace *ns, kuid_t uid) { (void)ns; return uid; }
static inline gid_t from_kgid(struct user_namespace *ns, kgid_t gid) { (void)ns; return gid; }
static inline uid_t from_kuid_munged(struct user_namespace *ns, kuid_t uid) { (void)ns; return uid; }
static inline gid_t from_kgid_munged(struct user_namespace *ns, kgid_t gid) { (void)ns; return gid; }

struct cred {
	atomic_t usage;
	kuid_t uid, suid, euid, fsuid;
	kgid_t gid, sgid, egid, fsgid;
	unsigned securebits;
	kernel_cap_t cap_inheritable;
	kernel_cap_t cap_permitted;
	kernel_cap_t cap_effective;
	kernel_cap_t cap_bset;
	struct user_namespace *user_ns;
};

struct task_struct;
#ifdef __cplusplus
extern "C" {
#endif
const struct cred *sim_current_cred(void);
void __put_cred(struct cred *cred);
/* A copy of the current credentials to change and install. */
struct cred *prepare_creds(void);
/* Acts with new_cred until revert_creds (the task's own record stays). */
const struct cred *override_creds(const struct cred *new_cred);
/* Takes the pointer that override_creds returned, so keep it until the work under the borrowed
   identity ends. */
void revert_creds(const struct cred *old);
int commit_creds(struct cred *new_cred);
void abort_creds(struct cred *new_cred);
const struct cred *get_task_cred(struct task_struct *t);
#ifdef __cplusplus
}
#endif

static inline const struct cred *get_cred(const struct cred *cred)
{
	/* The cast drops const because the count must change even through a read-only pointer; the ids
	   and capabilities stay untouched. */
	atomic_inc(&((struct cred *)cred)->usage);
	return cred;
}

static inline void put_cred(const struct cred *cred)
{
	/* Only the caller whose decrement reaches zero calls __put_cred, so the pointer must not be
	   used after this. With usage 2 the first put leaves 1 and the second disposes of the record. */
	if (atomic_dec_and_test(&((struct cred *)cred)->usage))
		__put_cred((struct cred *)cred);
}

#define current_cred() sim_current_cred()
#define current_uid() (current_cred()->uid)
#define current_gid() (current_cred()->gid)
#define current_euid() (current_cred()->euid)
#define current_egid() (current_cred()->egid)
#define current_suid() (current_cred()->suid)
#define current_fsuid() (current_cred()->fsuid)
#define current_fsgid() (current_cred()->fsgid)
#define current_cap() (current_cred()->cap_effective)
#define current_user_ns() (&init_user_ns)
#define task_cred_xxx(task, xxx) ((task)->cred->xxx)
#define task_uid(task) (task_cred_xxx((task), uid))
#define task_euid(task) (task_cred_xxx((task), euid))
#define current_uid_gid(_uid, _gid) do { *(_uid) = current_uid(); *(_gid) = current_gid(); } while (0)
