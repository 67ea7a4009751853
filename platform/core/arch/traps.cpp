// Exceptions of the simulated core: the user-exception path, the
// machine-check entry and the register dump.
#include <linux/kernel.h>
#include <linux/irqflags.h>
#include <linux/sched.h>
#include <linux/signal.h>
#include <linux/string.h>
#include <asm/machdep.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/traps.h>
#include <sim/ppc.h>

extern "C" void _exception(int signr, struct pt_regs *regs, int code, unsigned long addr)
{
	struct siginfo info;

	(void)regs;
	memset(&info, 0, sizeof(info));
	info.si_signo = signr;
	info.si_code = code;
	info.si_addr = (void *)addr;
	force_sig_info(signr, &info, current);
}

extern "C" void show_regs(struct pt_regs *regs)
{
	printk(KERN_EMERG "NIP: %08lx LR: %08lx CTR: %08lx\n", regs->nip, regs->link, regs->ctr);
	printk(KERN_EMERG "MSR: %08lx CR: %08lx XER: %08lx\n", regs->msr, regs->ccr, regs->xer);
	printk(KERN_EMERG "DAR: %08lx DSISR: %08lx TRAP: %04lx\n", regs->dar, regs->dsisr, regs->trap);
	for (int i = 0; i < 32; i += 8)
		printk(KERN_EMERG "GPR%02d: %08lx %08lx %08lx %08lx %08lx %08lx %08lx %08lx\n", i,
		       regs->gpr[i], regs->gpr[i + 1], regs->gpr[i + 2], regs->gpr[i + 3],
		       regs->gpr[i + 4], regs->gpr[i + 5], regs->gpr[i + 6], regs->gpr[i + 7]);
}

/* The machine's hook: 1 when it handled the check. */
static int machine_check_hook(struct pt_regs *regs)
{
	return ppc_md.machine_check_exception && ppc_md.machine_check_exception(regs) > 0;
}

/* The platform's own handling: report, SIGBUS for a user task, the end of
 * the kernel for a check from kernel mode. */
static void machine_check_platform(struct pt_regs *regs)
{
	unsigned long mcsr = mfspr(SPRN_MCSR);

	printk(KERN_ERR "Machine check in %s mode.\n", user_mode(regs) ? "user" : "kernel");
	printk(KERN_ERR "Caused by (from MCSR=%lx)\n", mcsr);
	mtspr(SPRN_MCSR, mcsr);
	if (user_mode(regs)) {
		_exception(SIGBUS, regs, BUS_ADRERR, regs->nip);
		return;
	}
	show_regs(regs);
	panic("Unrecoverable Machine check");
}

extern "C" void machine_check_exception(struct pt_regs *regs)
{
	if (machine_check_hook(regs))
		return;
	machine_check_platform(regs);
}

namespace sim {

int machine_check(struct pt_regs *regs)
{
	unsigned long flags;
	int handled;

	/* the exception runs with interrupts off on the faulting core */
	local_irq_save(flags);
	handled = machine_check_hook(regs);
	if (!handled)
		machine_check_platform(regs);
	local_irq_restore(flags);
	return handled;
}

} // namespace sim
