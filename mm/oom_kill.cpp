// The OOM killer's kill (oom_kill_process), with the board's record of
// every event: up to 15 selected victims and, at the first event, a
// snapshot of the 16 largest threads by resident memory, shown by
// /proc/oom_stats.
#include <linux/kernel.h>
#include <linux/init.h>
#include <linux/sched.h>
#include <linux/signal.h>
#include <linux/rcupdate.h>
#include <linux/mm_types.h>
#include <linux/oom.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>
#include <linux/string.h>
#include <linux/cred.h>

#define OOM_TABLE_SIZE		16
#define OOM_VICTIMS		15	/* the table's last record stays empty */
#define OOM_RSS_TABLE_SIZE	256
#define OOM_RSS_RECORDS		255
#define OOM_RSS_RANKED		16

struct oom_record {
	int pid;
	char comm[TASK_COMM_LEN];
	unsigned long memory;	/* KiB */
};

struct oom_rss_record {
	int pid;
	int uid;
	int tgid;
	unsigned long total_vm;	/* pages */
	unsigned long rss;	/* pages */
	int cpu;
	int oom_adj;
	char comm[TASK_COMM_LEN];
	int rank;		/* -1: not ranked, else 1 to 16 */
};

extern "C" {
int oom_index;
struct oom_record oom_table[OOM_TABLE_SIZE];
int oom_rss_index;
struct oom_rss_record oom_rss_table[OOM_RSS_TABLE_SIZE];
int oom_rss_rank[OOM_RSS_RANKED];
int proc_oom_init(void);
}

#define K(x) ((x) << (PAGE_SHIFT - 10))

static unsigned long mm_rss(struct mm_struct *mm)
{
	return get_mm_counter(mm, MM_FILEPAGES) + get_mm_counter(mm, MM_ANONPAGES);
}

/* Every thread with a map, in process-list order; at most 255. Each map
 * is read under its thread's task lock: an exiting thread may let it go
 * meanwhile. */
static void oom_take_snapshot(void)
{
	struct task_struct *p, *t;

	rcu_read_lock();
	for_each_process(p) {
		t = p;
		do {
			struct oom_rss_record *r = &oom_rss_table[oom_rss_index];
			struct mm_struct *mm;

			task_lock(t);
			mm = t->mm;
			if (mm) {
				r->pid = task_pid_nr(t);
				r->uid = (int)__kuid_val(t->real_cred->uid);
				r->tgid = task_tgid_nr(t);
				r->total_vm = mm->total_vm;
				r->rss = mm_rss(mm);
				r->cpu = 0;
				r->oom_adj = t->signal->oom_score_adj;
				strncpy(r->comm, t->comm, TASK_COMM_LEN);
				r->rank = -1;
				oom_rss_index++;
			}
			task_unlock(t);
			if (oom_rss_index > OOM_RSS_RECORDS - 1)
				goto done;
		} while_each_thread(p, t);
	}
done:
	rcu_read_unlock();
}

/* The 16 largest by rss, largest first; of equal ones the earlier, and
 * never one with nothing resident. Unfilled slots stay -1. */
static void oom_rank(void)
{
	int k, i;

	for (k = 0; k < OOM_RSS_RANKED; k++)
		oom_rss_rank[k] = -1;
	for (k = 0; k < OOM_RSS_RANKED && k < oom_rss_index; k++) {
		unsigned long max = 0;
		int best = -1;

		for (i = 0; i < oom_rss_index; i++) {
			if (oom_rss_table[i].rank == -1 && oom_rss_table[i].rss > max) {
				max = oom_rss_table[i].rss;
				best = i;
			}
		}
		if (best < 0)
			break;
		oom_rss_rank[k] = best;
		oom_rss_table[best].rank = k + 1;
	}
}

static void oom_record_event(struct task_struct *victim)
{
	struct oom_record *r;

	if (oom_index == -1)
		return;
	if (oom_index == 0) {
		oom_take_snapshot();
		oom_rank();
	}
	if (oom_index < 0 || oom_index >= OOM_VICTIMS)
		return;
	r = &oom_table[oom_index];
	r->pid = task_pid_nr(victim);
	task_lock(victim);
	if (victim->mm)
		r->memory = mm_rss(victim->mm) * 4;
	strncpy(r->comm, victim->comm, TASK_COMM_LEN);
	task_unlock(victim);
	oom_index++;
}

static bool same_thread_group(struct task_struct *a, struct task_struct *b)
{
	return a->tgid == b->tgid;
}

void oom_kill_process(struct task_struct *p, gfp_t gfp_mask, int order, unsigned int points,
		      unsigned long totalpages, struct mem_cgroup *memcg, nodemask_t *nodemask,
		      const char *message)
{
	struct task_struct *victim = p;
	struct task_struct *child;
	struct task_struct *t = p;
	struct mm_struct *mm;
	unsigned long victim_points = 0;

	oom_record_event(p);

	/* an exiting task goes quickly on its own */
	if (p->flags & PF_EXITING) {
		put_task_struct(p);
		return;
	}
	dump_header(p, gfp_mask, order, memcg, nodemask);

	task_lock(p);
	pr_err("%s: Kill process %d (%s) score %d or sacrifice child\n", message, task_pid_nr(p), p->comm,
	       points);
	task_unlock(p);

	/* a child with a map of its own and the highest badness dies in its
	 * parent's place */
	read_lock(&tasklist_lock);
	do {
		for_each_process(child) {
			unsigned long child_points;

			if (child->real_parent != t || child->mm == p->mm)
				continue;
			child_points = oom_badness(child, memcg, nodemask, totalpages);
			if (child_points > victim_points) {
				put_task_struct(victim);
				victim = child;
				victim_points = child_points;
				get_task_struct(victim);
			}
		}
	} while_each_thread(p, t);
	read_unlock(&tasklist_lock);

	rcu_read_lock();
	p = find_lock_task_mm(victim);
	if (!p) {
		rcu_read_unlock();
		put_task_struct(victim);
		return;
	} else if (victim != p) {
		get_task_struct(p);
		put_task_struct(victim);
		victim = p;
	}

	mm = victim->mm;
	pr_err("Killed process %d (%s) total-vm:%lukB, anon-rss:%lukB, file-rss:%lukB\n", task_pid_nr(victim),
	       victim->comm, K(victim->mm->total_vm), K(get_mm_counter(victim->mm, MM_ANONPAGES)),
	       K(get_mm_counter(victim->mm, MM_FILEPAGES)));
	task_unlock(victim);

	/* every user process sharing the map in another thread group */
	for_each_process(p) {
		if (p->mm == mm && !same_thread_group(p, victim) && !(p->flags & PF_KTHREAD)) {
			if (p->signal->oom_score_adj == OOM_SCORE_ADJ_MIN)
				continue;
			task_lock(p);
			pr_err("Kill process %d (%s) sharing same memory\n", task_pid_nr(p), p->comm);
			task_unlock(p);
			do_send_sig_info(SIGKILL, SEND_SIG_FORCED, p, true);
		}
	}
	rcu_read_unlock();

	do_send_sig_info(SIGKILL, SEND_SIG_FORCED, victim, true);
	put_task_struct(victim);
}

/* ---- /proc/oom_stats ---- */

static int oom_stats_show(struct seq_file *m, void *v)
{
	int i, k;

	(void)v;
	seq_printf(m, "OOM events: %d\n", oom_index);
	seq_printf(m, "  pid          name             memory\n");
	seq_printf(m, "=========================================\n");
	if (oom_index <= 0)
		return 0;
	for (i = 0; i < oom_index && i < OOM_TABLE_SIZE; i++)
		seq_printf(m, " %5d   %16s      %8lu\n", oom_table[i].pid, oom_table[i].comm, oom_table[i].memory);
	seq_printf(m, "=========================================\n");
	seq_printf(m, "Top task sizes at 1st OOM event:\n");
	seq_printf(m, "[ pid ]   uid  tgid total_vm      rss cpu oom_adj name\n");
	for (k = 0; k < OOM_RSS_RANKED; k++) {
		int idx = oom_rss_rank[k];
		struct oom_rss_record *r;

		if (idx < 0 || idx > OOM_RSS_TABLE_SIZE - 1 || idx >= oom_rss_index)
			break;
		r = &oom_rss_table[idx];
		seq_printf(m, "[%5d] %5d %5d %8lu %8lu %3d     %3d %s\n", r->pid, r->uid, r->tgid, r->total_vm,
			   r->rss, r->cpu, r->oom_adj, r->comm);
	}
	return 0;
}

static int proc_oom_stats_open(struct inode *inode, struct file *file)
{
	(void)inode;
	return single_open(file, oom_stats_show, NULL);
}

static const struct file_operations proc_oom_stats_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = proc_oom_stats_open,
	.release = single_release,
};

int proc_oom_init(void)
{
	oom_rss_index = 0;
	if (!proc_create("oom_stats", 0, NULL, &proc_oom_stats_fops)) {
		printk(KERN_ERR "proc_oom_init: unable to create proc fs node\n");
		oom_index = -1;
		return -1;
	}
	oom_index = 0;
	return 0;
}
device_initcall(proc_oom_init);
