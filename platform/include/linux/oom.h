#pragma once
/* The OOM killer: the selection of a victim, its badness score, and the
 * kill (oom_kill_process, the kernel image's). */
#include <linux/types.h>
#include <linux/gfp.h>

struct task_struct;
struct mm_struct;
struct mem_cgroup;
typedef struct { unsigned long bits[1]; } nodemask_t;

#define MM_FILEPAGES 0
#define MM_ANONPAGES 1

#define OOM_SCORE_ADJ_MIN (-1000)
#define OOM_SCORE_ADJ_MAX 1000

#ifdef __cplusplus
extern "C" {
#endif
static inline unsigned long get_mm_counter(struct mm_struct *mm, int member);
/* the badness of p (resident pages, adjusted by oom_score_adj); 0: never */
unsigned long oom_badness(struct task_struct *p, struct mem_cgroup *memcg,
			  const nodemask_t *nodemask, unsigned long totalpages);
/* a thread of p's group that still has a map, task-locked; NULL if none */
struct task_struct *find_lock_task_mm(struct task_struct *p);
void dump_header(struct task_struct *p, gfp_t gfp_mask, int order, struct mem_cgroup *memcg,
		 const nodemask_t *nodemask);
int do_send_sig_info(int sig, struct siginfo *info, struct task_struct *p, bool group);
/* the kill of the selected task (or a child in its place) */
void oom_kill_process(struct task_struct *p, gfp_t gfp_mask, int order, unsigned int points,
		      unsigned long totalpages, struct mem_cgroup *memcg, nodemask_t *nodemask,
		      const char *message);
/* the OOM killer's entry: selects the task with the highest badness and
 * kills it; serialised */
void out_of_memory(void *zonelist, gfp_t gfp_mask, int order, nodemask_t *nodemask, bool force_kill);
#ifdef __cplusplus
}
#endif

#include <linux/mm_types.h>
static inline unsigned long get_mm_counter(struct mm_struct *mm, int member)
{
	long v = __atomic_load_n(&mm->rss_count[member], __ATOMIC_RELAXED);
	return v < 0 ? 0 : (unsigned long)v;
}
