// The system page: set-up, the tick writers, task slots and the mapping
// into privileged processes at exec.
#include <linux/syspage.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/gfp.h>
#include <linux/mm.h>
#include <linux/mutex.h>
#include <linux/sched.h>
#include <linux/jiffies.h>
#include <linux/capability.h>
#include <asm/time.h>

struct syspage *syspage_kaddr;
EXPORT_SYMBOL(syspage_kaddr);

/* The one page the mapping at exec installs (NULL-terminated list). */
struct page *syspage_pagelist[2];

/* Claims and releases of task slots. */
struct mutex syspage_mutex;
/* Updates of exiting_bays. */
struct mutex syspage_exiting_bays_mutex;

static inline bool ustime_index_held(int idx)
{
	return idx >= 1 && idx < SYSPAGE_TASK_ENTRIES;
}

static u32 cputime_ms(cputime_t t)
{
	return jiffies_to_msecs(cputime_to_jiffies(t));
}

void syspage_init(void)
{
	struct page *pg;
	struct syspage *sp;

	mutex_init(&syspage_mutex);
	mutex_init(&syspage_exiting_bays_mutex);

	pg = alloc_page(GFP_KERNEL);
	if (!pg) {
		pr_err("syspage init failed\n");
		return;
	}
	sp = (struct syspage *)page_address(pg);
	memset(sp, 0, PAGE_SIZE);
	syspage_put_be32(&sp->magic, SYSPAGE_MAGIC);
	SetPageReserved(pg);
	get_page(pg);
	syspage_pagelist[0] = pg;
	syspage_pagelist[1] = NULL;
	syspage_put_be32(&sp->tb_freq, (u32)ppc_tb_freq);
	syspage_kaddr = sp;

	pr_info("Syspage size %u bytes, %u task entries\n",
		(unsigned int)sizeof(struct syspage), (unsigned int)SYSPAGE_TASK_ENTRIES);
}

/* do_timer, after the jiffies update and the load calculation. */
void syspage_update_uptime(void)
{
	struct syspage *sp = syspage_kaddr;
	u64 ms;

	if (!sp)
		return;
	ms = (jiffies_64 - INITIAL_JIFFIES) * 4;
	syspage_put_be32(&sp->uptime_ms_hi, (u32)(ms >> 32));
	syspage_put_be32(&sp->uptime_ms_lo, (u32)ms);
}

/* update_process_times, after account_process_tick, for the task that was
 * running on this tick. */
void syspage_update_task_times(struct task_struct *p)
{
	struct syspage *sp = syspage_kaddr;
	struct syspage_task_entry *e;
	cputime_t ut, st;
	int idx;

	if (!sp || !p)
		return;
	idx = READ_ONCE(p->ustime_index);
	if (!ustime_index_held(idx))
		return;
	ut = p->utime;
	st = p->stime;
	if (p->signal) {
		ut += p->signal->utime;
		st += p->signal->stime;
	}
	e = &sp->tasks[idx];
	syspage_put_be32(&e->utime_ms, cputime_ms(ut));
	syspage_put_be32(&e->stime_ms, cputime_ms(st));
}

int start_export_task_ustime(void)
{
	struct task_struct *t = current;
	struct syspage *sp = syspage_kaddr;
	int idx = t->ustime_index;
	int ret, i;

	if (ustime_index_held(idx)) {
		pr_info("Process %d, %s: duplicate task ustime index %d\n", t->pid, t->comm, idx);
		return idx;
	}
	if (!sp)
		return -1;

	ret = mutex_lock_interruptible(&syspage_mutex);
	if (ret) {
		pr_err("Process %d, %s: couldn't lock syspage mutex %s, ret %d\n",
		       t->pid, t->comm, "start_export_task_ustime", ret);
		return t->ustime_index;
	}
	for (i = 1; i < SYSPAGE_TASK_ENTRIES; i++) {
		struct syspage_task_entry *e = &sp->tasks[i];

		if (syspage_get_be32(&e->pid) != 0)
			continue;
		syspage_put_be32(&e->pid, (u32)t->pid);
		syspage_put_be32(&e->utime_ms, cputime_ms(t->utime));
		syspage_put_be32(&e->stime_ms, cputime_ms(t->stime));
		/* The slot is whole before the tick can find it. */
		barrier();
		WRITE_ONCE(t->ustime_index, (s16)i);
		mutex_unlock(&syspage_mutex);
		return i;
	}
	pr_err("Process %d, %s: export task ustime failed\n", t->pid, t->comm);
	mutex_unlock(&syspage_mutex);
	return -1;
}

void stop_export_task_ustime(struct task_struct *tsk)
{
	struct syspage *sp = syspage_kaddr;
	struct syspage_task_entry *e;
	int idx = tsk->ustime_index;

	if (!ustime_index_held(idx))
		return;
	mutex_lock(&syspage_mutex);
	/* The tick stops writing the slot before it is cleared. */
	WRITE_ONCE(tsk->ustime_index, (s16)0);
	barrier();
	if (sp) {
		e = &sp->tasks[idx];
		syspage_put_be32(&e->utime_ms, 0);
		syspage_put_be32(&e->pid, 0);
		syspage_put_be32(&e->stime_ms, 0);
	}
	mutex_unlock(&syspage_mutex);
}

void map_syspage(struct task_struct *tsk)
{
	struct mm_struct *mm = tsk->mm;

	if (!mm || !syspage_kaddr || !syspage_pagelist[0])
		return;
	down_write(&mm->mmap_sem);
	/* Read only, never to be made writable or executable. A failure
	 * leaves the process without the page; the exec goes on. */
	(void)install_special_mapping(mm, SYSPAGE_UADDR, PAGE_SIZE,
				      VM_READ | VM_MAYREAD, syspage_pagelist);
	up_write(&mm->mmap_sem);
}

/* setup_arg_pages, at its common exit, after mmap_sem was released. The
 * privilege is that of the credentials held before this exec. */
void syspage_setup_arg_pages_exit(void)
{
	if (vexmor_capable(VEXMOR_CAP_SYSPAGE) && current->exit_signal >= 0)
		map_syspage(current);
}
