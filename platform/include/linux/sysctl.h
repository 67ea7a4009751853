#pragma once
/* sysctl tables: entries under /proc/sys whose reads and writes go
 * through a handler (proc_dointvec and friends parse and print the text
 * forms). The numeric names (CTL_VM, ...) are the C library's copy of the
 * kernel's list. */
#include_next <linux/sysctl.h>
#include <linux/types.h>
#include <linux/kernel.h>

struct ctl_table;
struct ctl_table_header;
struct ctl_table_poll;

typedef int proc_handler(struct ctl_table *ctl, int write, void __user *buffer,
			 size_t *lenp, loff_t *ppos);

/* One entry: a file (proc_handler, data, maxlen) or a directory (child). */
struct ctl_table {
	const char *procname;
	void *data;
	int maxlen;
	umode_t mode;
	struct ctl_table *child;
	int (*proc_handler)(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp,
			    loff_t *ppos);
	struct ctl_table_poll *poll;
	void *extra1;
	void *extra2;
};

/* One component of a registration path. */
struct ctl_path {
	const char *procname;
};

#ifdef __cplusplus
extern "C" {
#endif
/* NULL when an entry already exists or the table is malformed. */
struct ctl_table_header *register_sysctl_table(struct ctl_table *table);
struct ctl_table_header *register_sysctl_paths(const struct ctl_path *path,
					       struct ctl_table *table);
struct ctl_table_header *register_sysctl(const char *path, struct ctl_table *table);
void unregister_sysctl_table(struct ctl_table_header *table);

int proc_dostring(struct ctl_table *, int, void __user *, size_t *, loff_t *);
int proc_dointvec(struct ctl_table *, int, void __user *, size_t *, loff_t *);
int proc_dointvec_minmax(struct ctl_table *, int, void __user *, size_t *, loff_t *);
int proc_douintvec(struct ctl_table *, int, void __user *, size_t *, loff_t *);
int proc_doulongvec_minmax(struct ctl_table *, int, void __user *, size_t *, loff_t *);
int proc_doulongvec_ms_jiffies_minmax(struct ctl_table *, int, void __user *, size_t *, loff_t *);
int proc_dointvec_jiffies(struct ctl_table *, int, void __user *, size_t *, loff_t *);
int proc_dointvec_ms_jiffies(struct ctl_table *, int, void __user *, size_t *, loff_t *);
#ifdef __cplusplus
}
#endif
