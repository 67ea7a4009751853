// The core-dump writer (do_coredump), changed to return its status: 0 once
// the core is being written (or when there is nothing to dump), -EBUSY or
// -EAGAIN when the dumping group cannot be stopped, the number of the
// group's stopped threads when the dump is abandoned for want of a usable
// core name, limit or file, and a negative errno when a step fails.
#include <linux/livedump.h>
#include <linux/coredump.h>
#include <linux/sched.h>
#include <linux/cred.h>
#include <linux/slab.h>
#include <linux/fs.h>
#include <linux/fcntl.h>
#include <linux/err.h>
#include <linux/mm_types.h>
#include <linux/kernel.h>
#include <linux/string.h>
#include <asm/atomic.h>

#ifndef O_LARGEFILE
#define O_LARGEFILE 0
#endif

struct core_name {
	char *corename;
	int used, size;
};

static int cn_printf(struct core_name *cn, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

static int cn_printf(struct core_name *cn, const char *fmt, ...)
{
	va_list ap;
	int need;

	for (;;) {
		va_start(ap, fmt);
		need = vsnprintf(cn->corename + cn->used, cn->size - cn->used, fmt, ap);
		va_end(ap);
		if (need < cn->size - cn->used) {
			cn->used += need;
			return 0;
		}
		char *bigger = (char *)krealloc(cn->corename, cn->size + need + 64, GFP_KERNEL);
		if (!bigger)
			return -ENOMEM;
		cn->corename = bigger;
		cn->size += need + 64;
	}
}

/* kernel.core_pattern with %p (process id), %% and, for a file name,
 * ".<pid>" added when core_uses_pid asks for it: 1 for a pipe, 0 for a
 * file, -ENOMEM. */
static int format_corename(struct core_name *cn, struct coredump_params *cprm)
{
	const char *pat = core_pattern;
	int ispipe = (*pat == '|');
	int pid_in_pattern = 0;
	int err = 0;

	(void)cprm;
	cn->used = 0;
	cn->size = 128;
	cn->corename = (char *)kmalloc(cn->size, GFP_KERNEL);
	if (!cn->corename)
		return -ENOMEM;
	cn->corename[0] = '\0';
	for (; *pat && !err; pat++) {
		if (*pat != '%') {
			err = cn_printf(cn, "%c", *pat);
			continue;
		}
		switch (*++pat) {
		case 0:
			pat--;
			break;
		case '%':
			err = cn_printf(cn, "%c", '%');
			break;
		case 'p':
			pid_in_pattern = 1;
			err = cn_printf(cn, "%d", task_tgid_vnr(current));
			break;
		default:
			break;
		}
	}
	if (!err && !ispipe && !pid_in_pattern && core_uses_pid)
		err = cn_printf(cn, ".%d", task_tgid_vnr(current));
	if (err) {
		kfree(cn->corename);
		cn->corename = NULL;
		return err;
	}
	return ispipe;
}

int do_coredump(siginfo_t *siginfo)
{
	static atomic_t core_dump_count = ATOMIC_INIT(0);
	struct core_state core_state;
	struct core_name cn = { NULL, 0, 0 };
	struct mm_struct *mm = current->mm;
	const struct linux_binfmt *binfmt;
	const struct cred *old_cred;
	struct cred *cred;
	int retval = 0;
	int flag = 0;
	int ispipe;
	void *displaced;
	bool need_nonrelative = false;
	bool core_dumped = false;
	struct coredump_params cprm;

	cprm.siginfo = siginfo;
	cprm.regs = task_pt_regs(current);
	cprm.file = NULL;
	cprm.limit = rlimit(RLIMIT_CORE);
	cprm.mm_flags = mm->flags;

	binfmt = mm->binfmt;
	if (!binfmt || !binfmt->core_dump)
		goto fail;
	if (!(cprm.mm_flags & MMF_DUMPABLE_MASK))
		goto fail;

	cred = prepare_creds();
	if (!cred) {
		retval = -ENOMEM;
		goto fail;
	}
	/* a set-id program's dump goes to root's file, at an absolute path */
	if ((cprm.mm_flags & MMF_DUMPABLE_MASK) == SUID_DUMP_ROOT) {
		flag = O_EXCL;
		need_nonrelative = true;
		cred->fsuid = GLOBAL_ROOT_UID;
	}

	retval = coredump_wait(siginfo->si_signo, &core_state);
	if (retval < 0)
		goto fail_creds;

	old_cred = override_creds(cred);

	ispipe = format_corename(&cn, &cprm);

	if (ispipe) {
		int dump_count;
		char **helper_argv;

		if (ispipe < 0) {
			printk(KERN_WARNING "format_corename failed\n");
			printk(KERN_WARNING "Aborting core\n");
			retval = ispipe;
			goto fail_corename;
		}
		if (cprm.limit == 1) {
			/* a pipe helper dumping its own core would loop */
			printk(KERN_WARNING "Process %d(%s) has RLIMIT_CORE set to 1\n",
			       task_tgid_vnr(current), current->comm);
			printk(KERN_WARNING "Aborting core\n");
			goto fail_unlock;
		}
		cprm.limit = RLIM_INFINITY;

		dump_count = atomic_inc_return(&core_dump_count);
		if (core_pipe_limit && (core_pipe_limit < (unsigned int)dump_count)) {
			printk(KERN_WARNING "Pid %d(%s) over core_pipe_limit\n",
			       task_tgid_vnr(current), current->comm);
			printk(KERN_WARNING "Skipping core dump\n");
			goto fail_dropcount;
		}

		helper_argv = argv_split(GFP_KERNEL, cn.corename + 1, NULL);
		if (!helper_argv) {
			printk(KERN_WARNING "%s failed to allocate memory\n", __func__);
			retval = -ENOMEM;
			goto fail_dropcount;
		}
		retval = call_usermodehelper_pipe(helper_argv[0], helper_argv, NULL, &cprm.file);
		argv_free(helper_argv);
		if (retval) {
			printk(KERN_INFO "Core dump to %s pipe failed\n", cn.corename);
			cprm.file = NULL;
			goto close_fail;
		}
	} else {
		struct inode *inode;

		if (cprm.limit < binfmt->min_coredump)
			goto fail_unlock;

		if (need_nonrelative && cn.corename[0] != '/') {
			printk(KERN_WARNING "Pid %d(%s) can only dump core to fully qualified path!\n",
			       task_tgid_vnr(current), current->comm);
			printk(KERN_WARNING "Skipping core dump\n");
			goto fail_unlock;
		}

		cprm.file = filp_open(cn.corename, O_CREAT | 2 | O_NOFOLLOW | O_LARGEFILE | flag, 0600);
		if (IS_ERR(cprm.file)) {
			retval = (int)PTR_ERR(cprm.file);
			cprm.file = NULL;
			goto fail_unlock;
		}
		inode = file_inode(cprm.file);
		if (inode->i_nlink > 1)
			goto close_fail;
		if (!S_ISREG(inode->i_mode))
			goto close_fail;
		/* only the dumping user's own file */
		if (!uid_eq(inode->i_uid, current_fsuid()))
			goto close_fail;
		if (!cprm.file->f_op || !cprm.file->f_op->write || !(cprm.file->f_mode & FMODE_WRITE))
			goto close_fail;
		retval = do_truncate(cprm.file->f_path.dentry, 0, 0, cprm.file) ?: retval;
		if (retval < 0)
			goto close_fail;
	}

	/* the dump must not see the descriptors of another thread's table */
	{
		int err = unshare_files(&displaced);
		if (err) {
			retval = err;
			goto close_fail;
		}
	}
	if (displaced)
		put_files_struct(displaced);
	retval = 0;
	core_dumped = binfmt->core_dump(&cprm);

	if (ispipe && core_pipe_limit)
		wait_for_dump_helpers(cprm.file);
close_fail:
	if (cprm.file)
		filp_close(cprm.file, NULL);
fail_dropcount:
	if (ispipe)
		atomic_dec(&core_dump_count);
fail_unlock:
	kfree(cn.corename);
fail_corename:
	coredump_finish(mm, core_dumped);
	revert_creds(old_cred);
fail_creds:
	put_cred(cred);
fail:
	return retval;
}
