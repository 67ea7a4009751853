#pragma once
/* Sequential files: a read operation built from start/next/stop/show
 * callbacks that print records into a buffer. */
#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/fs.h>
#include <linux/mutex.h>

struct seq_operations;

struct seq_file {
	char *buf;
	size_t size;
	size_t from;
	size_t count;
	loff_t index;
	loff_t read_pos;
	u64 version;
	struct mutex lock;
	const struct seq_operations *op;
	int poll_event;
	void *private_data; /* the kernel's "private", a C++ keyword */
};

struct seq_operations {
	void *(*start)(struct seq_file *m, loff_t *pos);
	void (*stop)(struct seq_file *m, void *v);
	void *(*next)(struct seq_file *m, void *v, loff_t *pos);
	int (*show)(struct seq_file *m, void *v);
};

#define SEQ_SKIP 1
#define SEQ_START_TOKEN ((void *)1)

#ifdef __cplusplus
extern "C" {
#endif
int seq_open(struct file *file, const struct seq_operations *op);
ssize_t seq_read(struct file *file, char __user *buf, size_t size, loff_t *ppos);
loff_t seq_lseek(struct file *file, loff_t offset, int whence);
int seq_release(struct inode *inode, struct file *file);
int seq_open_private(struct file *file, const struct seq_operations *op, int psize);
void *__seq_open_private(struct file *file, const struct seq_operations *op, int psize);
int seq_release_private(struct inode *inode, struct file *file);

int single_open(struct file *file, int (*show)(struct seq_file *, void *), void *data);
int single_open_size(struct file *file, int (*show)(struct seq_file *, void *), void *data,
		     size_t size);
int single_release(struct inode *inode, struct file *file);

/* Each returns 0, or -1 when the buffer is full (the record is then
 * printed again into a larger buffer). */
int seq_printf(struct seq_file *m, const char *fmt, ...) __printf(2, 3);
int seq_vprintf(struct seq_file *m, const char *fmt, va_list args);
int seq_puts(struct seq_file *m, const char *s);
int seq_putc(struct seq_file *m, char c);
int seq_write(struct seq_file *m, const void *data, size_t len);
int seq_escape(struct seq_file *m, const char *s, const char *esc);

struct list_head *seq_list_start(struct list_head *head, loff_t pos);
struct list_head *seq_list_start_head(struct list_head *head, loff_t pos);
struct list_head *seq_list_next(void *v, struct list_head *head, loff_t *ppos);
#ifdef __cplusplus
}
#endif

/* Bytes the record being shown may still add without overflowing. */
static inline size_t seq_get_buf(struct seq_file *m, char **bufp)
{
	if (m->count < m->size) {
		*bufp = m->buf + m->count;
		return m->size - m->count;
	}
	*bufp = NULL;
	return 0;
}
static inline void seq_commit(struct seq_file *m, int num)
{
	if (num < 0)
		m->count = m->size;
	else
		m->count += num;
}
