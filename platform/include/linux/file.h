#pragma once
/* Reaching the open files of the current process by descriptor. */
#include <linux/types.h>
#include <linux/fs.h>

#ifdef __cplusplus
extern "C" {
#endif
/* The file behind fd with a reference taken, or NULL. */
struct file *fget(unsigned int fd);
void fput(struct file *file);
/* A free descriptor of the current process, reserved until installed or
 * put back; -EMFILE when the table is full. */
int get_unused_fd_flags(unsigned flags);
void put_unused_fd(unsigned int fd);
/* Installs file (its reference passes to the table) at a reserved fd. */
void fd_install(unsigned int fd, struct file *file);
#ifdef __cplusplus
}
#endif
#define get_unused_fd() get_unused_fd_flags(0)
