/*
 * System-call entries that save the whole register frame before they
 * call their handlers: exit, ptrace and exit_group. Like the fork and
 * clone entries, each stores the non-volatile registers r13 to r31 in the
 * frame and clears bit 0 of the frame's trap word (the frame is complete)
 * so that a thread cloned inside one of these calls (a live dump of the
 * caller's own process) hands complete registers to its clone.
 */
#define STACK_FRAME_OVERHEAD	16	/* back chain and LR save word, aligned */
#define PT_REGS_GPR13		(13 * 4)
#define PT_REGS_TRAP		(40 * 4)	/* gpr[32], nip, msr, orig_gpr3, ctr, link, xer, ccr, mq */
#define GPR13			(STACK_FRAME_OVERHEAD + PT_REGS_GPR13)
#define _TRAP			(STACK_FRAME_OVERHEAD + PT_REGS_TRAP)

#define FULL_REGS_ENTRY(name, handler)	\
	.globl	name;			\
	.type	name, @function;	\
name:					\
	stmw	13, GPR13(1);		\
	lwz	0, _TRAP(1);		\
	rlwinm	0, 0, 0, 0, 30;		\
	stw	0, _TRAP(1);		\
	b	handler;		\
	.size	name, . - name

	.text
	.align	2
FULL_REGS_ENTRY(ppc_exit, SyS_exit)
FULL_REGS_ENTRY(ppc_ptrace, SyS_ptrace)
FULL_REGS_ENTRY(ppc_exit_group, sys_exit_group)

	.section .note.GNU-stack,"",@progbits
