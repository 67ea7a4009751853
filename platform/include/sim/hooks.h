#pragma once
/* Seams between the rooms of the stand-in: each is defined by the room that
 * owns the object and called by the room that creates or ends a task. */
struct mm_struct;
struct files_struct;
struct task_struct;

#ifdef __cplusplus
extern "C" {
#endif
/* memory room: a fresh 32-bit user address space, and its end */
struct mm_struct *sim_mm_create(void);
void sim_mm_destroy(struct mm_struct *mm);
/* file room: a task's descriptor table is made on first use; this closes
 * every descriptor when a process ends */
void sim_files_destroy(struct files_struct *files);
/* fault counters (log room) */
void sim_fault_might_sleep(const char *file, int line, const char *why);
#ifdef __cplusplus
}
#endif
