#pragma once
/* /proc entries: files with the owner's file operations, directories and
 * symbolic links. A name may be a path below the parent ("kqxtraps/all"). */
#include <linux/types.h>
#include <linux/fs.h>

struct proc_dir_entry;

#ifdef __cplusplus
extern "C" {
#endif
/* A file (mode 0444 when no permission bits are given), or NULL. */
struct proc_dir_entry *proc_create_data(const char *name, umode_t mode,
					struct proc_dir_entry *parent,
					const struct file_operations *proc_fops, void *data);
struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent);
struct proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode,
				       struct proc_dir_entry *parent);
struct proc_dir_entry *proc_mkdir_data(const char *name, umode_t mode,
				       struct proc_dir_entry *parent, void *data);
struct proc_dir_entry *proc_symlink(const char *name, struct proc_dir_entry *parent,
				    const char *dest);
void proc_set_size(struct proc_dir_entry *de, loff_t size);
void proc_set_user(struct proc_dir_entry *de, uid_t uid, gid_t gid);
/* The data given at creation of the entry behind an open /proc inode. */
void *PDE_DATA(const struct inode *inode);
/* Removes the entry: open files of it fail from then on, and their
 * release operation runs now. */
void remove_proc_entry(const char *name, struct proc_dir_entry *parent);
int remove_proc_subtree(const char *name, struct proc_dir_entry *parent);
void proc_remove(struct proc_dir_entry *de);

/* Entries of every per-process directory /proc/<pid> (the kernel image
 * adds its own at start-up); their operations find the process with
 * get_proc_task (NULL once it is gone; put_task_struct when done). */
int sim_proc_pid_entry_add(const char *name, umode_t mode, const struct file_operations *fops);
/* The same, placed right after the entry named after (at the end when
 * there is none), in /proc/<pid> only (not in /proc/<pid>/task/<tid>). */
int sim_proc_pid_entry_add_after(const char *name, umode_t mode, const struct file_operations *fops,
				 const char *after);
void sim_proc_pid_entry_remove(const char *name);
struct task_struct *get_proc_task(struct inode *inode);
#ifdef __cplusplus
}
#endif

static inline struct proc_dir_entry *proc_create(const char *name, umode_t mode,
						 struct proc_dir_entry *parent,
						 const struct file_operations *proc_fops)
{
	return proc_create_data(name, mode, parent, proc_fops, NULL);
}
