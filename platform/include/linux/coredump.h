#pragma once
/* Core dumps: what the core-dump writer (do_coredump, the kernel image's)
 * meets in the platform: the executable format's writer, the zap of the
 * other threads and their wait, the core pipe program, the sysctls. */
#include <linux/types.h>
#include <linux/completion.h>
#include <linux/signal.h>
#include <linux/fs.h>

struct task_struct;
struct mm_struct;
struct pt_regs;

/* the dumpable bits of mm->flags (fs.suid_dumpable values) */
#define SUID_DUMP_DISABLE 0
#define SUID_DUMP_USER 1
#define SUID_DUMP_ROOT 2
#define MMF_DUMPABLE_MASK 3UL

struct core_thread {
	struct task_struct *task;
	struct core_thread *next;
};

struct core_state {
	atomic_t nr_threads;
	struct core_thread dumper;
	struct completion startup;
};

struct coredump_params {
	siginfo_t *siginfo;
	struct pt_regs *regs;
	struct file *file;
	unsigned long limit;
	unsigned long mm_flags;
};

struct linux_binfmt {
	const char *name;
	int (*core_dump)(struct coredump_params *cprm);
	unsigned long min_coredump; /* minimal dump size */
};

#ifdef __cplusplus
extern "C" {
#endif
/* ELF32 big-endian PowerPC: one NT_PRSTATUS per thread of the dumping
 * group, NT_PRPSINFO, a PT_LOAD per area of the map */
extern const struct linux_binfmt elf_format;

/* kernel.core_pattern, kernel.core_uses_pid, kernel.core_pipe_limit,
 * fs.suid_dumpable */
extern char core_pattern[128];
extern int core_uses_pid;
extern unsigned int core_pipe_limit;
extern int suid_dumpable;

int get_dumpable(struct mm_struct *mm);
/* Stops the dumping group's other threads (SIGKILL, group exit with
 * exit_code) and waits until each has reached its exit and waits for the
 * dump: their number, -EBUSY (a dump of mm runs) or -EAGAIN (the group is
 * already exiting). */
int coredump_wait(int exit_code, struct core_state *core_state);
/* Lets the stopped threads finish their exit. */
void coredump_finish(struct mm_struct *mm, bool core_dumped);
/* The core pipe program argv[0] started with its standard input the
 * returned pipe (*filp): 0 or the start error. */
int call_usermodehelper_pipe(char *path, char **argv, char **envp, struct file **filp);
/* Waits until the pipe program has read the whole core and closed. */
void wait_for_dump_helpers(struct file *file);
/* The word split of a string; NULL when it cannot be allocated. */
char **argv_split(gfp_t gfp, const char *str, int *argcp);
void argv_free(char **argv);
/* A fresh copy of tsk's address space (as fork makes); NULL on failure. */
struct mm_struct *dup_mm(struct task_struct *tsk);
/* Truncates an open regular file. */
int do_truncate(struct dentry *dentry, loff_t length, unsigned int time_attrs, struct file *filp);
/* Every thread's own file table (CLONE_FILES undone). */
int unshare_files(void **displaced);
void put_files_struct(void *files);
/* dump_write of the writers: false when the limit or the file stops it */
int dump_write(struct file *file, const void *addr, int nr);
#ifdef __cplusplus
}
#endif
