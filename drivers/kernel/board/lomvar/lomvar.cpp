/*
 * lomvar: the inter-processor signalling interrupts for user space. A
 * process opens /dev/lomvar (a pending slot), a process binds the opener
 * into a client slot with ioctl 0, and from then on interrupt 43 sends the
 * client signal 38 and interrupt 44 signal 39. Ioctls 1 and 2 send the two
 * signals on request. The interrupts are requested by the first bind and
 * freed when the last client with a pid is gone.
 *
 * Every stored task holds a reference, so a client that exited while a
 * child keeps the file open is a dead task the handler skips, not freed
 * memory. The table changes under lomvek_mutex; the handler reads it
 * without a lock.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/err.h>
#include <linux/fs.h>
#include <linux/device.h>
#include <linux/sched.h>
#include <linux/pid.h>
#include <linux/signal.h>
#include <linux/mutex.h>
#include <linux/interrupt.h>

#include "lomvar.h"

#define LOMVAR_NAME "lomvar"

struct lomvek_client clients[LOMVEK_SLOTS];
u32 lomvek_pid[LOMVEK_SLOTS];
struct task_struct *lomvek_dev[LOMVEK_SLOTS];
int lomvek_irq_registered;

static DEFINE_MUTEX(lomvek_mutex);
static int lomvar_major;
static struct class_ *lomvar_class;

static void lomvek_send(u32 pid, int sig)
{
	kill_pid(find_vpid((int)pid), sig, 1);
}

irqreturn_t lomvar_intr_handler(int irq, void *data)
{
	int sig, i;

	(void)data;
	if (irq == LOMVEK_IRQ_A) {
		sig = LOMVEK_SIG_A;
	} else if (irq == LOMVEK_IRQ_B) {
		sig = LOMVEK_SIG_B;
	} else {
		printk("lomvek: not supported interupt %d\n", irq - 8);
		return IRQ_HANDLED;
	}
	for (i = 0; i < LOMVEK_SLOTS; i++) {
		struct task_struct *t = READ_ONCE(clients[i].task);

		if (t && !(t->flags & LOMVEK_TASK_GONE))
			lomvek_send(READ_ONCE(clients[i].pid), sig);
	}
	return IRQ_HANDLED;
}

static void lomvek_unbind(int slot)
{
	struct task_struct *t = clients[slot].task;

	WRITE_ONCE(clients[slot].task, NULL);
	if (t)
		put_task_struct(t);
}

static int lomvek_request_irqs(void)
{
	int err = request_irq(LOMVEK_IRQ_A, lomvar_intr_handler, 0, LOMVAR_NAME, clients);

	if (err)
		return err;
	err = request_irq(LOMVEK_IRQ_B, lomvar_intr_handler, 0, LOMVAR_NAME, clients);
	if (err) {
		free_irq(LOMVEK_IRQ_A, clients);
		return err;
	}
	lomvek_irq_registered = 1;
	return 0;
}

static void lomvek_free_irqs(void)
{
	if (!lomvek_irq_registered)
		return;
	free_irq(LOMVEK_IRQ_A, clients);
	free_irq(LOMVEK_IRQ_B, clients);
	lomvek_irq_registered = 0;
}

/* Bind: the opener with that pid moves from its pending slot into the
 * client slot. */
static long lomvek_bind(int slot, u32 pid)
{
	u32 old_pid = clients[slot].pid;
	int i, err;

	WRITE_ONCE(clients[slot].pid, pid);
	for (i = 0; i < LOMVEK_SLOTS; i++)
		if (lomvek_dev[i] && lomvek_pid[i] == pid)
			break;
	if (i == LOMVEK_SLOTS) {
		/* the slot no longer names the process it had */
		lomvek_unbind(slot);
		return -EINVAL;
	}
	if (!lomvek_irq_registered) {
		err = lomvek_request_irqs();
		if (err) {
			WRITE_ONCE(clients[slot].pid, old_pid);
			return err;
		}
	}
	lomvek_unbind(slot);
	WRITE_ONCE(clients[slot].task, lomvek_dev[i]);
	lomvek_dev[i] = NULL;
	lomvek_pid[i] = 0;
	return 0;
}

long lomvek_ioctl(unsigned int cmd, unsigned long arg)
{
	int slot = (int)(arg >> 16);
	u32 pid = arg & 0xFFFF;

	if (slot > LOMVEK_SLOTS - 1)
		return -EINVAL;
	switch (cmd) {
	case 0:
		return lomvek_bind(slot, pid);
	case 1:
		if (clients[slot].task)
			lomvek_send(clients[slot].pid, LOMVEK_SIG_A);
		return 0;
	case 2:
		if (clients[slot].task)
			lomvek_send(clients[slot].pid, LOMVEK_SIG_B);
		return 0;
	default:
		return -EINVAL;
	}
}

long unlocked_lomvek_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	long ret;

	(void)file;
	mutex_lock(&lomvek_mutex);
	ret = lomvek_ioctl(cmd, arg);
	mutex_unlock(&lomvek_mutex);
	return ret;
}

int lomvek_open(struct inode *inode, struct file *file)
{
	int i;

	(void)inode;
	(void)file;
	mutex_lock(&lomvek_mutex);
	for (i = 0; i < LOMVEK_SLOTS; i++)
		if (!lomvek_dev[i])
			break;
	if (i == LOMVEK_SLOTS) {
		mutex_unlock(&lomvek_mutex);
		printk("lomvek_open: Too many clients, no free device\n");
		return -EAGAIN;
	}
	get_task_struct(current);
	lomvek_dev[i] = current;
	lomvek_pid[i] = (u32)current->pid;
	__module_get(THIS_MODULE);
	mutex_unlock(&lomvek_mutex);
	return 0;
}

int lomvek_release(struct inode *inode, struct file *file)
{
	u32 pid = (u32)current->pid;
	bool any = false;
	int i;

	(void)inode;
	(void)file;
	mutex_lock(&lomvek_mutex);
	for (i = 0; i < LOMVEK_SLOTS; i++) {
		if (clients[i].pid == pid) {
			WRITE_ONCE(clients[i].pid, 0);
			lomvek_unbind(i);
		}
		if (lomvek_dev[i] && lomvek_pid[i] == pid) {
			put_task_struct(lomvek_dev[i]);
			lomvek_dev[i] = NULL;
			lomvek_pid[i] = 0;
		}
	}
	for (i = 0; i < LOMVEK_SLOTS; i++)
		if (clients[i].pid)
			any = true;
	if (!any)
		lomvek_free_irqs();
	mutex_unlock(&lomvek_mutex);
	module_put(THIS_MODULE);
	return 0;
}

static const struct file_operations lomvek_fops = {
	.owner = THIS_MODULE,
	.unlocked_ioctl = unlocked_lomvek_ioctl,
	.open = lomvek_open,
	.release = lomvek_release,
};

static int lomvar_init(void)
{
	struct device *dev;
	int major;

	printk("TAMROK:: LOMVAR Initialisation");
	major = register_chrdev(0, LOMVAR_NAME, &lomvek_fops);
	if (major < 0) {
		printk("lomvek: unable to register character device\n");
		return -EIO;
	}
	lomvar_major = major;
	lomvar_class = class_create(THIS_MODULE, LOMVAR_NAME);
	if (IS_ERR(lomvar_class)) {
		printk(KERN_ALERT "Error!Class lomvar couldn't be created!\n");
		lomvar_class = NULL;
		unregister_chrdev(lomvar_major, LOMVAR_NAME);
		return -EAGAIN;
	}
	dev = device_create(lomvar_class, NULL, MKDEV(lomvar_major, 0), NULL, LOMVAR_NAME);
	if (IS_ERR(dev)) {
		printk(KERN_ALERT "Error!Device file couldnt be created\n");
		class_destroy(lomvar_class);
		lomvar_class = NULL;
		unregister_chrdev(lomvar_major, LOMVAR_NAME);
		return -EAGAIN;
	}
	printk("lomvek: lomvar Reg Success: Maj Num:: %d\n", lomvar_major);
	return 0;
}

static void lomvar_exit(void)
{
	int i;

	printk("TAMROK: Goodbye,Cruel World!");
	device_destroy(lomvar_class, MKDEV(lomvar_major, 0));
	class_destroy(lomvar_class);
	unregister_chrdev(lomvar_major, LOMVAR_NAME);
	/* an opener that exited without closing keeps its slots (and the
	 * interrupts) until now */
	lomvek_free_irqs();
	for (i = 0; i < LOMVEK_SLOTS; i++) {
		WRITE_ONCE(clients[i].pid, 0);
		lomvek_unbind(i);
		if (lomvek_dev[i]) {
			put_task_struct(lomvek_dev[i]);
			lomvek_dev[i] = NULL;
			lomvek_pid[i] = 0;
		}
	}
}

module_init(lomvar_init);
module_exit(lomvar_exit);

MODULE_LICENSE("GPL");
MODULE_VERSION("1.0");
MODULE_DESCRIPTION("Vexmor Tamrok driver");
