/* A module that binds every export of the board file and the boot hooks:
 * it loads only when all of them are exported. */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/pid.h>
#include <linux/sched.h>
#include <linux/mm.h>
#include <linux/olvid.h>
#include <linux/vexmor_board.h>
#include <asm/machdep.h>
#include <asm/ptrace.h>

extern "C" int board_exports_check(void);
extern "C" pid_t board_exports_thread(int *ran);
extern "C" pte_t board_exports_clear_pte(struct vm_area_struct *vma, unsigned long addr, pte_t *ptep);

/* The values a module sees at load, before any driver rewrites them. */
int board_exports_check(void)
{
	int bad = 0;

	bad |= zovp_bdtype != 16;
	bad |= zovp_gbdtype != 16;
	bad |= zovp_subtype != 30;
	bad |= zovp_bdrev != 0 || zovp_svr != 0 || zovp_fp_subtype != 0;
	bad |= zovp_cpldp == NULL || zovp_guts != NULL;
	bad |= kqx_ccsrbar != 0x0000000FFB000000ULL;
	bad |= __res == NULL;
	bad |= strcmp(quibel_env, "QBEL_ENV_VAR=FALSE") != 0 || quibel_bver[0] != 0;
	bad |= strcmp(mach_tqz_t104x_qds.name, "TALUN") != 0;
	crash_kexec(NULL);
	bad |= olvid_start != 0 || olvid_end != 0;
	bad |= free_olvid_mem(olvid_start, olvid_end) != 0;
	bad |= find_task_by_vpid(-1) != NULL;
	void (*volatile dump)(struct pt_regs *) = show_regs;
	bad |= dump == NULL;
	return bad;
}

/* What the thread saw of itself. */
extern "C" char board_exports_thread_comm[TASK_COMM_LEN];
char board_exports_thread_comm[TASK_COMM_LEN];
extern "C" int board_exports_thread_is_kthread;
int board_exports_thread_is_kthread;

static int board_exports_thread_fn(void *arg)
{
	strncpy(board_exports_thread_comm, current->comm, TASK_COMM_LEN - 1);
	board_exports_thread_is_kthread = (current->flags & PF_KTHREAD) != 0;
	__atomic_add_fetch((int *)arg, 1, __ATOMIC_SEQ_CST);
	return 0;
}

/* A kernel thread that counts once in *ran. */
pid_t board_exports_thread(int *ran)
{
	return kernel_thread(board_exports_thread_fn, ran, 0);
}

pte_t board_exports_clear_pte(struct vm_area_struct *vma, unsigned long addr, pte_t *ptep)
{
	return ptep_clear_flush(vma, addr, ptep);
}

static int __init board_exports_init(void)
{
	return 0;
}

static void __exit board_exports_exit(void)
{
}

module_init(board_exports_init);
module_exit(board_exports_exit);
MODULE_LICENSE("GPL");
