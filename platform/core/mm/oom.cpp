// The OOM killer around the kernel image's oom_kill_process: the victim's
// selection by badness (serialised), find_lock_task_mm, the header dump and
// the kill's signal. A test runs an event with sim::oom_event().
#include <mutex>

#include <linux/kernel.h>
#include <linux/sched.h>
#include <linux/signal.h>
#include <linux/mm_types.h>
#include <linux/oom.h>
#include <sim/mem.h>

// Picks a victim and hands it to the kernel image. out_of_memory holds oom_mu for the whole event
// and walks the processes under tasklist_lock, scoring each with oom_badness, which uses
// find_lock_task_mm to reach a thread that still has an mm. A score of 0 means the task must not
// be killed.
extern "C" unsigned long oom_badness(struct task_struct *p, struct mem_cgroup *, const nodemask_t *,
				     unsigned long totalpages)
{
	if ((p->flags & PF_KTHREAD) || p->pid == 1)
		return 0;
	struct task_struct *t = find_lock_task_mm(p);
	if (!t)
		return 0;
	int adj = t->signal->oom_score_adj;
	if (adj == OOM_SCORE_ADJ_MIN) {
		task_unlock(t);
		return 0;
	}
	long points = (long)(get_mm_counter(t->mm, MM_FILEPAGES) + get_mm_counter(t->mm, MM_ANONPAGES));
	task_unlock(t);
	// With 65536 total pages the factor is 65, so an adj of 500 adds 32500 points and a negative
	// one subtracts.
	points += (long)adj * (long)(totalpages / 1000);
	// At least 1, so a small or favoured task can still be chosen when nothing scores higher.
	return points > 0 ? (unsigned long)points : 1;
}

// Returns with task_lock held on the thread found, which may not be p, and the caller must unlock
// that thread. On null no lock is held.
extern "C" struct task_struct *find_lock_task_mm(struct task_struct *p)
{
	struct task_struct *t = p;
	do {
		task_lock(t);
		if (t->mm)
			return t;
		task_unlock(t);
	} while_each_thread(p, t);
	return nullptr;
}

extern "C" void dump_header(struct task_struct *p, gfp_t gfp_mask, int order, struct mem_cgroup *,
			    const nodemask_t *)
{
	printk(KERN_WARNING "%s invoked oom-killer: gfp_mask=0x%x, order=%d, oom_score_adj=%d\n", current->comm,
	       gfp_mask, order, p->signal->oom_score_adj);
}

extern "C" int do_send_sig_info(int sig, struct siginfo *info, struct task_struct *p, bool group)
{
	return group ? group_send_sig_info(sig, info, p) : send_sig_info(sig, info, p);
}

namespace {
std::mutex oom_mu;
}

/* the kernel image's */
extern "C" void oom_kill_process(struct task_struct *p, gfp_t gfp_mask, int order, unsigned int points,
				 unsigned long totalpages, struct mem_cgroup *memcg, nodemask_t *nodemask,
				 const char *message) __attribute__((weak));

extern "C" void out_of_memory(void *, gfp_t gfp_mask, int order, nodemask_t *nodemask, bool)
{
	std::lock_guard<std::mutex> g(oom_mu);
	unsigned long totalpages = 65536;
	struct task_struct *p, *chosen = nullptr;
	unsigned long chosen_points = 0;
	read_lock(&tasklist_lock);
	for_each_process(p) {
		if (!thread_group_leader(p) || p->exit_state)
			continue;
		unsigned long points = oom_badness(p, nullptr, nodemask, totalpages);
		// Strictly greater, so a score of 0 is never chosen and the first of equals wins.
		if (points > chosen_points) {
			chosen = p;
			chosen_points = points;
		}
	}
	// The reference must be taken before tasklist_lock is dropped, or the task could be freed in
	// between.
	if (chosen)
		get_task_struct(chosen);
	read_unlock(&tasklist_lock);
	if (!chosen) {
		printk(KERN_ERR "Out of memory and no killable processes...\n");
		return;
	}
	// The declaration is weak, so the address is null when no kernel image supplies the function.
	if (!oom_kill_process) {
		put_task_struct(chosen);
		return;
	}
	// The score is passed in thousandths of total pages: 32768 of 65536 becomes 500.
	oom_kill_process(chosen, gfp_mask, order, (unsigned int)(chosen_points * 1000 / totalpages), totalpages,
			 nullptr, nodemask, "Out of memory");
}

namespace sim {

void oom_event() { out_of_memory(nullptr, 0xd0, 0, nullptr, false); }

// Sets the two counters that oom_badness adds up, so a test can decide which process scores
// highest.
void set_rss(struct mm_struct *mm, long file_pages, long anon_pages)
{
	__atomic_store_n(&mm->rss_count[MM_FILEPAGES], file_pages, __ATOMIC_RELAXED);
	__atomic_store_n(&mm->rss_count[MM_ANONPAGES], anon_pages, __ATOMIC_RELAXED);
}

} // namespace sim
