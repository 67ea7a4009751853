#pragma once
/* lomvar: up to nine processes told of the two inter-processor signalling
 * interrupts (43 → signal 38, 44 → signal 39) once bound to a client slot.
 * The state and entry points are named for the module's tests. */
#include <linux/types.h>
#include <linux/interrupt.h>

#define LOMVEK_SLOTS 9
#define LOMVEK_IRQ_A 43
#define LOMVEK_IRQ_B 44
#define LOMVEK_SIG_A 38
#define LOMVEK_SIG_B 39
/* the task has begun to exit, is done with its pid, or a signal killed it */
#define LOMVEK_TASK_GONE 0x40C

struct task_struct;
struct file;
struct inode;

struct lomvek_client {
	u32 pid;
	struct task_struct *task;  /* bound when set; holds a task reference */
};

#ifdef __cplusplus
extern "C" {
#endif
extern struct lomvek_client clients[LOMVEK_SLOTS];
extern u32 lomvek_pid[LOMVEK_SLOTS];
extern struct task_struct *lomvek_dev[LOMVEK_SLOTS];
extern int lomvek_irq_registered;

int lomvek_open(struct inode *inode, struct file *file);
int lomvek_release(struct inode *inode, struct file *file);
long unlocked_lomvek_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
long lomvek_ioctl(unsigned int cmd, unsigned long arg);
irqreturn_t lomvar_intr_handler(int irq, void *data);
#ifdef __cplusplus
}
#endif
