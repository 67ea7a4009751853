/*
 * Declares the objects that lead from a device number to a driver's code: an inode carries the
 * number and default operations, and an open file carries the operations in use, its position and
 * the driver's private data. Calls on an open file go through its f_op table, with the file itself
 * as context. The helpers declared after the structures serve as ready-made table entries or do
 * the position arithmetic inside a driver's own ones. Number registrations, file references and
 * module references come in pairs, and each taking call needs its matching release.
 */
#pragma once
/* Files as kernel code sees them: inodes, dentries, open files and their
 * operations, character-device numbers, and the small helpers drivers use
 * in their read, write and llseek operations. */
#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/kdev_t.h>
#include <linux/stat.h>
#include <linux/fcntl.h>
#include <linux/err.h>
#include <linux/module.h>
#include <linux/ioctl.h>
#include <linux/list.h>
#include <linux/spinlock_types.h>
#include <asm/atomic.h>

struct module;
struct vm_area_struct;
struct poll_table_struct;
struct kiocb;
struct iovec;
struct seq_file;
struct file_lock;
struct page;
struct pipe_inode_info;
struct block_device;
struct cdev;
struct super_block;
struct address_space;
struct vfsmount;
struct cred;
struct inode_operations;
struct fasync_struct;

/* File modes of an open file (file->f_mode). */
#define FMODE_READ ((fmode_t)0x1)
#define FMODE_WRITE ((fmode_t)0x2)
#define FMODE_LSEEK ((fmode_t)0x4)
#define FMODE_PREAD ((fmode_t)0x8)
#define FMODE_PWRITE ((fmode_t)0x10)
#define FMODE_EXEC ((fmode_t)0x20)
#define FMODE_NDELAY ((fmode_t)0x40)
#define FMODE_EXCL ((fmode_t)0x80)
#define FMODE_NOCMTIME ((fmode_t)0x800)
#define FMODE_RANDOM ((fmode_t)0x1000)
#define FMODE_UNSIGNED_OFFSET ((fmode_t)0x2000)
#define FMODE_PATH ((fmode_t)0x4000)
#define FMODE_NONOTIFY ((fmode_t)0x1000000)

/* Access wanted, for permission checks. */
#define MAY_EXEC 0x00000001
#define MAY_WRITE 0x00000002
#define MAY_READ 0x00000004
#define MAY_APPEND 0x00000008
#define MAY_ACCESS 0x00000010
#define MAY_OPEN 0x00000020

#ifndef SEEK_SET
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2
#endif
#ifndef SEEK_DATA
#define SEEK_DATA 3
#define SEEK_HOLE 4
#endif
/* Highest valid whence value, 4, so a range check against it also admits SEEK_DATA and SEEK_HOLE. */
#define SEEK_MAX SEEK_HOLE

/* 2147483647, the largest offset that fits a signed 32-bit value. The shift is done on an unsigned
   long because 1L << 31 would overflow where long has 32 bits. */
#define MAX_NON_LFS ((1UL << 31) - 1)
/* page-cache limit: 4 KiB pages times 2^(bits per long - 1) */
#define MAX_LFS_FILESIZE ((loff_t)(sizeof(long) == 4 ? 0x7ffffffffffLL : 0x7fffffffffffffffLL))
/* Largest single read or write the kernel passes to a file. */
#define MAX_RW_COUNT (INT_MAX & ~(4096 - 1))

#define CHRDEV_MAJOR_HASH_SIZE 255

typedef void *fl_owner_t;
/* Called by a readdir operation once per directory entry, with the opaque pointer that readdir
   received as its first argument. A nonzero return means the entry was not taken and the walk has
   to stop. */
typedef int (*filldir_t)(void *, const char *, int, loff_t, u64, unsigned);

struct qstr {
	u32 hash;
	u32 len;
	const unsigned char *name;
};

/* The file object itself, shared by every open of it; per-open state belongs in struct file. The
   type bits of i_mode tell which member of the union below is meaningful, since all of them occupy
   the same storage. */
struct inode {
	umode_t i_mode;
	unsigned short i_opflags;
	uid_t i_uid;
	gid_t i_gid;
	unsigned int i_flags;
	const struct inode_operations *i_op;
	struct super_block *i_sb;
	struct address_space *i_mapping;
	unsigned long i_ino;
	unsigned int i_nlink;
	/* Device number that a device node stands for, the source of iminor() and imajor(); it is not
	   the number of the device holding the file system. */
	dev_t i_rdev;
	loff_t i_size;
	const struct file_operations *i_fop;
	union {
		struct pipe_inode_info *i_pipe;
		struct block_device *i_bdev;
		struct cdev *i_cdev;
	};
	/* Free for whoever creates the inode; simple_open() hands it on to the open file's
	   private_data. */
	void *i_private;
	void *i_sim; /* the stand-in's node behind this inode */
	/* page cache (<linux/pagemap.h>): state, the superblock's list,
	 * references */
	unsigned long i_state;
	struct list_head i_sb_list;
	atomic_t i_count;
	spinlock_t i_lock;
};

struct dentry {
	unsigned int d_flags;
	struct dentry *d_parent;
	struct qstr d_name;
	struct inode *d_inode;
	void *d_fsdata;
};

struct path {
	struct vfsmount *mnt;
	struct dentry *dentry;
};

/* Owner of a file for asynchronous notification (fcntl F_SETOWN). */
struct fown_struct {
	pid_t pid;
	uid_t uid, euid;
	int signum;
};

/* One open of a file, with its own position, flags and driver data, so two opens of the same inode
   do not disturb each other. */
struct file {
	struct path f_path;
/* These are macros, not members: file->f_dentry becomes file->f_path.dentry. They stay defined
   after the structure, so no other identifier in an including source can use these names. */
#define f_dentry f_path.dentry
#define f_vfsmnt f_path.mnt
	struct inode *f_inode;
	const struct file_operations *f_op;
	long f_count;
	unsigned int f_flags;
	fmode_t f_mode;
	loff_t f_pos;
	struct fown_struct f_owner;
	const struct cred *f_cred;
	u64 f_version;
	/* Usually set in the driver's open operation and given up in release, which runs when the last
	   reference goes and not at each close of a descriptor. */
	void *private_data;
	struct address_space *f_mapping;
	void *f_sim; /* the stand-in's record of this open file */
};

/* The operations of an open file, in the kernel's member order. */
struct file_operations {
	/* A null operation pointer means the driver does not supply that operation. The owner is the
	   module whose reference fops_get() takes, which keeps the code behind these pointers loaded
	   while they are in use. */
	struct module *owner;
	loff_t (*llseek)(struct file *, loff_t, int);
	/* Returns the bytes transferred, 0 at end of file or a negative errno. The position comes
	   through the last argument, which need not point to f_pos, so an operation must update it
	   there. */
	ssize_t (*read)(struct file *, char __user *, size_t, loff_t *);
	ssize_t (*write)(struct file *, const char __user *, size_t, loff_t *);
	ssize_t (*aio_read)(struct kiocb *, const struct iovec *, unsigned long, loff_t);
	ssize_t (*aio_write)(struct kiocb *, const struct iovec *, unsigned long, loff_t);
	int (*readdir)(struct file *, void *, filldir_t);
	unsigned int (*poll)(struct file *, struct poll_table_struct *);
	long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
	long (*compat_ioctl)(struct file *, unsigned int, unsigned long);
	int (*mmap)(struct file *, struct vm_area_struct *);
	int (*open)(struct inode *, struct file *);
	int (*flush)(struct file *, fl_owner_t id);
	int (*release)(struct inode *, struct file *);
	int (*fsync)(struct file *, loff_t, loff_t, int datasync);
	int (*aio_fsync)(struct kiocb *, int datasync);
	int (*fasync)(int, struct file *, int);
	int (*lock)(struct file *, int, struct file_lock *);
	ssize_t (*sendpage)(struct file *, struct page *, int, size_t, loff_t *, int);
	unsigned long (*get_unmapped_area)(struct file *, unsigned long, unsigned long,
					   unsigned long, unsigned long);
	int (*check_flags)(int);
	int (*flock)(struct file *, int, struct file_lock *);
	ssize_t (*splice_write)(struct pipe_inode_info *, struct file *, loff_t *, size_t, unsigned int);
	ssize_t (*splice_read)(struct file *, loff_t *, struct pipe_inode_info *, size_t, unsigned int);
	int (*setlease)(struct file *, long, struct file_lock **);
	long (*fallocate)(struct file *file, int mode, loff_t offset, loff_t len);
	int (*show_fdinfo)(struct seq_file *m, struct file *f);
};

/* One registration for SIGIO delivery (fasync_helper). */
struct fasync_struct {
	int magic;
	int fa_fd;
	/* Registrations form a singly linked list; the driver keeps only the head pointer, which must
	   start as null and is passed by address to fasync_helper() and kill_fasync(). */
	struct fasync_struct *fa_next;
	struct file *fa_file;
};
#define FASYNC_MAGIC 0x4601

static inline struct inode *file_inode(const struct file *f) { return f->f_inode; }
static inline unsigned iminor(const struct inode *inode) { return MINOR(inode->i_rdev); }
static inline unsigned imajor(const struct inode *inode) { return MAJOR(inode->i_rdev); }
static inline loff_t i_size_read(const struct inode *inode) { return inode->i_size; }
static inline void i_size_write(struct inode *inode, loff_t i_size) { inode->i_size = i_size; }

#ifdef __cplusplus
extern "C" {
#endif

/* ---- character-device numbers ---- */
int register_chrdev_region(dev_t from, unsigned count, const char *name);
/* Picks a free major and stores the first number of the range in *dev. Unregistering needs that
   same first number and count. */
int alloc_chrdev_region(dev_t *dev, unsigned baseminor, unsigned count, const char *name);
void unregister_chrdev_region(dev_t from, unsigned count);
int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
		      const char *name, const struct file_operations *fops);
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
			 const char *name);
/* The open entry of def_chr_fops: it finds the registered cdev for the inode's number, switches
   the file to that driver's operations and then calls the driver's own open. */
int chrdev_open(struct inode *inode, struct file *filp);
extern const struct file_operations def_chr_fops;

/* ---- seeking ---- */
loff_t no_llseek(struct file *file, loff_t offset, int whence);
/* Leaves the position alone and reports success, unlike no_llseek(), which fails with -ESPIPE. */
loff_t noop_llseek(struct file *file, loff_t offset, int whence);
loff_t default_llseek(struct file *file, loff_t offset, int whence);
loff_t generic_file_llseek(struct file *file, loff_t offset, int whence);
loff_t fixed_size_llseek(struct file *file, loff_t offset, int whence, loff_t size);
loff_t vfs_llseek(struct file *file, loff_t offset, int whence);
int nonseekable_open(struct inode *inode, struct file *filp);
int simple_open(struct inode *inode, struct file *file);

/* ---- buffers of read and write operations ---- */
ssize_t simple_read_from_buffer(void __user *to, size_t count, loff_t *ppos,
				const void *from, size_t available);
/* Copies no more than fits after *ppos and advances it. With 10 bytes available, *ppos at 6 and
   count 8, 4 bytes are copied and *ppos becomes 10. */
ssize_t simple_write_to_buffer(void *to, size_t available, loff_t *ppos,
			       const void __user *from, size_t count);
ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos,
				const void *from, size_t available);

/* ---- asynchronous notification ---- */
int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp);
void kill_fasync(struct fasync_struct **fp, int sig, int band);

/* ---- open files from kernel code ---- */
struct file *filp_open(const char *filename, int flags, umode_t mode);
int filp_close(struct file *filp, fl_owner_t id);
ssize_t vfs_read(struct file *file, char __user *buf, size_t count, loff_t *pos);
ssize_t vfs_write(struct file *file, const char __user *buf, size_t count, loff_t *pos);
/* Kernel buffers: the address limit is lifted for the call. */
int kernel_read(struct file *file, loff_t offset, char *addr, unsigned long count);
/* The position is passed by value, so the caller has to add the returned byte count itself before
   the next write. */
ssize_t kernel_write(struct file *file, const char *buf, size_t count, loff_t pos);
struct file *get_file(struct file *f);
void fput(struct file *file);

#ifdef __cplusplus
}
#endif

static inline int register_chrdev(unsigned int major, const char *name,
				  const struct file_operations *fops)
{
	/* Covers minors 0 to 255 of the major. Major 0 asks for a free one, which is then the positive
	   return value; with a fixed major success is 0. */
	return __register_chrdev(major, 0, 256, name, fops);
}

static inline void unregister_chrdev(unsigned int major, const char *name)
{
	/* Must name the major actually in use, so after a dynamic registration pass the returned
	   number, not 0. */
	__unregister_chrdev(major, 0, 256, name);
}

/* Yields NULL both for a null table and when the owning module can no longer be pinned, so test
   the result before use. The argument is evaluated more than once and must have no side effects. */
#define fops_get(fops) \
	(((fops) && try_module_get((fops)->owner) ? (fops) : NULL))
/* Call once for each successful fops_get(); a null table is skipped. */
#define fops_put(fops) \
	do { if (fops) module_put((fops)->owner); } while (0)
