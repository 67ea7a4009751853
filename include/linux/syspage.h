#pragma once
/*
 * The system page: one kernel page shared read-only with the platform OS's
 * privileged processes, mapped at SYSPAGE_UADDR in each of them.
 *
 * The record is big-endian (the board's byte order) in every build; the
 * field accessors below store and load through explicit byte-order
 * helpers, so a host build lays the page out exactly as the board does.
 */
#include <linux/types.h>
#include <linux/vexmorabicheck.h>

#define SYSPAGE_MAGIC		0x20080214u
#define SYSPAGE_UADDR		0xBFFFE000ul
#define SYSPAGE_SIZE		4096u
#define SYSPAGE_TASK_ENTRIES	300
#define SYSPAGE_TZ_LEN		200
#define SYSPAGE_RECORD_SIZE	3832u

/* Big-endian 32-bit word of the page; never dereferenced as a host int. */
typedef struct { u8 b[4]; } syspage_be32;

struct syspage_task_entry {
	syspage_be32 pid;	/* thread id of the holder; 0: free slot */
	syspage_be32 utime_ms;
	syspage_be32 stime_ms;
};

struct syspage {
	syspage_be32 magic;
	u8 reserved0;
	u8 log_level;
	u8 chassis_type;
	u8 exiting_bays;		/* bits 0 and 1: bays that are exiting */
	syspage_be32 uptime_ms_hi;	/* u64 milliseconds since boot, */
	syspage_be32 uptime_ms_lo;	/* high word first */
	syspage_be32 tb_freq;
	syspage_be32 reserved1;
	struct syspage_task_entry tasks[SYSPAGE_TASK_ENTRIES];
	char tz_string[SYSPAGE_TZ_LEN];	/* not necessarily NUL-terminated */
	u8 sock_role;
	u8 reserved2[7];
};

#ifdef __cplusplus
static_assert(sizeof(struct syspage_task_entry) == 12, "task entry is 12 bytes");
static_assert(offsetof(struct syspage, magic) == 0, "magic");
static_assert(offsetof(struct syspage, log_level) == 5, "log_level");
static_assert(offsetof(struct syspage, chassis_type) == 6, "chassis_type");
static_assert(offsetof(struct syspage, exiting_bays) == 7, "exiting_bays");
static_assert(offsetof(struct syspage, uptime_ms_hi) == 8, "uptime_ms");
static_assert(offsetof(struct syspage, uptime_ms_lo) == 12, "uptime_ms low word");
static_assert(offsetof(struct syspage, tb_freq) == 16, "tb_freq");
static_assert(offsetof(struct syspage, tasks) == 24, "tasks");
static_assert(offsetof(struct syspage, tasks[1]) == 36, "task slot stride");
static_assert(offsetof(struct syspage, tz_string) == 3624, "tz_string");
static_assert(offsetof(struct syspage, sock_role) == 3824, "sock_role");
static_assert(sizeof(struct syspage) == SYSPAGE_RECORD_SIZE, "record size");
static_assert(sizeof(struct syspage) <= SYSPAGE_SIZE, "record fits the page");
#endif

/* One store of a big-endian word, as the board's single 32-bit store. */
static inline void syspage_put_be32(syspage_be32 *w, u32 v)
{
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
	*(volatile u32 *)(void *)w = v;
#else
	*(volatile u32 *)(void *)w = __builtin_bswap32(v);
#endif
}

static inline u32 syspage_get_be32(const syspage_be32 *w)
{
	u32 v = *(const volatile u32 *)(const void *)w;
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
	return v;
#else
	return __builtin_bswap32(v);
#endif
}

struct task_struct;
struct mutex;

#ifdef __cplusplus
extern "C" {
#endif

/* Kernel address of the page; NULL until set-up succeeded. */
extern struct syspage *syspage_kaddr;
extern struct mutex syspage_mutex;
extern struct mutex syspage_exiting_bays_mutex;

void syspage_init(void);
void map_syspage(struct task_struct *tsk);
int start_export_task_ustime(void);
void stop_export_task_ustime(struct task_struct *tsk);
void set_syspage_exiting_bays(unsigned int value);
/* As set_syspage_exiting_bays; -EINTR when the wait for its lock was
 * interrupted (nothing changed then). */
int syspage_set_exiting_bays(unsigned int value);

/* The page's controls: prctl cases, vm sysctl entries, /proc/exiting_bays,
 * system call 224. Idempotent. */
int syspage_controls_init(void);
long syspage_prctl(int option, unsigned long arg2, int *handled);
int proc_exiting_bays_init(void);
long sys_msa(void);

/* Changes at points of the platform's tick, exec, fork and exit paths. */
void syspage_update_uptime(void);
void syspage_update_task_times(struct task_struct *p);
void syspage_setup_arg_pages_exit(void);

/* Punt-interface hook and values for the outside punt-interface module. */
struct quorp_platform_profile;
void quorp_region_init(void);
extern int quorp_buffer_size;
extern struct quorp_platform_profile *quorp_platform_profile_p;

#ifdef __cplusplus
}
#endif
