/*
 * kqx_traps_mod: the machine-check handler registry, its dispatcher, the
 * module's own handlers and the ring logs they fill. Handlers run in
 * machine-check context: no locks, no sleeping; the log indices are plain
 * 16-bit words (one processor).
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/string.h>
#include <linux/sched.h>
#include <linux/time.h>
#include <linux/smp.h>
#include <linux/of.h>
#include <asm/io.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/reg.h>
#include <asm/time.h>
#include <asm/timex.h>

#include <linux/vexmor_board.h>

#include "kqxt.h"

// Passes a machine check to the registered handlers in slot order and keeps ring logs of what
// happened. ko_kqx_mchk is the dispatcher; kqx_fennow_mchk filters by address, takes a slot from
// kqxt_log_slot, has mt_mchk_savbase fill it and returns a bit mask built from the ring's flags.
// kqxt_hw_mchk handles the watchdog and is installed by kqxt_mchk_hw_init. The write index moves
// here, while the read index moves both here, on overwrite, and in the ioctls.
#define KQXT_DIRECT_BASE 0xC0000000u
// Added to KQXT_DIRECT_BASE this gives 0xEFFFFFFC, the last whole word below 0xF0000000.
#define KQXT_DIRECT_READ_MAX 0x2FFFFFFCu  /* highest physical word read through the direct map */
#define KQXT_MCPSUMR 0x90
#define KQXT_MCPSUMR_WDT 0x4
#define KQXT_HID0_EMCP 0x80000000u

kqxt_mchk_fn ko_kqx_mchk_hdlr[KQXT_NHDLR];
u32 kqx_mchk;
u32 *k_kqx_mchk = &kqx_mchk;

u32 kqxt_dbg = 0x03004010;
u32 kqxt_dbg1;
u32 kqxt_memvtlb = 0xE0000000;

struct kqxt_mchk_entry mt_mchk[KQXT_LOG_SIZE];
struct kqxt_htlog_entry mt_htlog[KQXT_LOG_SIZE];
struct kqxt_sram_entry mt_mchk_sram[KQXT_LOG_SIZE];

// Ring 1 starts with SKIP and RET8 set, ring 3 with USER and RET8. Size 0 marks a descriptor
// without a ring.
struct kqxt_flog kqxt_flog[KQXT_NLOG] = {
	{0, 0, 0, 0, NULL},
	{0x00180000, 0, 0, KQXT_LOG_SIZE, mt_mchk},
	{0, 0, 0, KQXT_LOG_SIZE, mt_htlog},
	{0x00120000, 0, 0, KQXT_LOG_SIZE, mt_mchk_sram},
	{0, 0, 0, 0, NULL},
	{0, 0, 0, 0, NULL},
	{0, 0, 0, 0, NULL},
	{0, 0, 0, 0, NULL},
};

u32 kqxt_err[KQXT_NERR];
u32 kqxt_info[KQXT_NINFO];

// Both ends belong to the window.
const u64 mchk_low = 0x0000000400000000ull;
const u64 mchk_hi = 0x00000006FFFFFFFFull;

static u32 lo32(const void *p)
{
	return (u32)(unsigned long)p;
}

// Stores the handler even if the slot is taken, replacing the earlier one without notice.
int kqxt_mchk_register(kqxt_mchk_fn fn, int index)
{
	if (!is_kernel_addr(fn)) {
		printk("kqxt_mchk_register(): %08x is not a valid address.\n", lo32((void *)fn));
		return -EINVAL;
	}
	if (index < 0 || index >= KQXT_NHDLR)
		return -EINVAL;
	ko_kqx_mchk_hdlr[index] = fn;
	return 0;
}
EXPORT_SYMBOL(kqxt_mchk_register);

// fn is checked for being a kernel address but not compared with the slot, so any such address
// empties it.
int kqxt_mchk_deregister(kqxt_mchk_fn fn, int index)
{
	if (!is_kernel_addr(fn)) {
		printk("kqxt_mchk_deregister(): %08x invalid address.\n", lo32((void *)fn));
		return -EINVAL;
	}
	if (index < 0 || index >= KQXT_NHDLR)
		return -EINVAL;
	if (!ko_kqx_mchk_hdlr[index]) {
		printk("kqxt_mchk_deregister(): %08x at %x not registered.\n", lo32((void *)fn), index);
		return -EINVAL;
	}
	ko_kqx_mchk_hdlr[index] = NULL;
	return 0;
}
EXPORT_SYMBOL(kqxt_mchk_deregister);

// The result is that of the last handler run, so a nonzero value from slot 0 is lost if a later
// handler returns 0.
int ko_kqx_mchk(struct pt_regs *regs, int arg)
{
	int ret = 0;
	int i;

	for (i = 0; i < KQXT_NHDLR; i++) {
		kqxt_mchk_fn fn = ko_kqx_mchk_hdlr[i];

		if (!fn)
			continue;
		ret = fn(regs, arg);
		// Slots 0 and 1 cannot end the walk; a nonzero result from slot 2 or 3 does.
		if (ret && i >= 2)
			return ret;
	}
	return ret;
}

// A negative arg counts as a watchdog event without any register being read. Returns 1 when the
// event was ignored, else 0.
int kqxt_hw_mchk(struct pt_regs *regs, int arg)
{
	if (arg < 0) {
		printk("kqxt_hw_mchk(): MCPSUMR value %x", 4);
	} else {
		u32 mcpsumr;

		// A null zovp_guts means there is no register block to read.
		if (!(mfspr(SPRN_MCSR) & MCSR_MCP) || !zovp_guts)
			return 0;
		mcpsumr = in_be32(zovp_guts + KQXT_MCPSUMR);
		printk("kqxt_hw_mchk(): MCPSUMR value %x", mcpsumr);
		if (!(mcpsumr & KQXT_MCPSUMR_WDT))
			return 0;
	}
	printk("kqxt_hw_mchk(): WDT trigger ");
	if (kqxt_dbg & KQXT_DBG_WDT_DUMP) {
		printk(" dump kernel core.\n");
		// Does not return when a crash kernel is loaded and starts; otherwise the handler reports
		// 0.
		crash_kexec(regs);
		return 0;
	}
	printk(" ignored.\n");
	return 1;
}

/* Physical address of a board address, 0xFFFFFFFF when it is in the
 * direct window or not mapped. */
u32 kqxt_v2p(u32 vaddr)
{
	const pte_t *table;
	pte_t pte;
	// First step of a two-level walk. With a shift of 21, 0xF8001008 selects entry 0x7C0.
	u32 pgdir_o = vaddr >> PGDIR_SHIFT;
	u32 paddr;

	if (vaddr >= KQXT_DIRECT_BASE && vaddr < kqxt_memvtlb)
		return 0xFFFFFFFF;
	if (kqxt_dbg & KQXT_DBG_V2P)
		printk("pgdir %08x vaddr %08x PGDIR_MASK %08x pgdir_o %x\n", lo32(swapper_pg_dir), vaddr,
		       (u32)PGDIR_MASK, pgdir_o);
	table = (const pte_t *)pgd_val(swapper_pg_dir[pgdir_o]);
	if (kqxt_dbg & KQXT_DBG_V2P)
		printk("pgd %08x pte table %08x\n", lo32(&swapper_pg_dir[pgdir_o]), lo32(table));
	if (!table)
		return 0xFFFFFFFF;
	pte = table[(vaddr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1)];
	if (kqxt_dbg & KQXT_DBG_V2P)
		printk("pte %08x_%08x\n", (u32)(pte_val(pte) >> 32), (u32)pte_val(pte));
	if (pte_none(pte))
		return 0xFFFFFFFF;
	// Page frame plus the offset in the page: 0xE0005ABC in a page mapped to 0x00123000 gives
	// 0x00123ABC.
	paddr = (u32)(pte_pfn(pte) << PAGE_SHIFT) | (vaddr & ~PAGE_MASK);
	if (kqxt_dbg & KQXT_DBG_V2P)
		printk("paddr %08x\n", paddr);
	return paddr;
}

// Fills every field but ret, which the calling handler adds once it knows its result.
void mt_mchk_savbase(struct kqxt_mchk_entry *rec, struct pt_regs *regs, int arg)
{
	struct timespec ts;
	u32 w;

	rec->flags = (u32)arg;
	rec->tbu = get_tbu();
	rec->tbl = get_tbl();
	rec->mcsr = mfspr(SPRN_MCSR);
	rec->mcar = mfspr(SPRN_MCAR);
	rec->mcaru = mfspr(SPRN_MCARU);
	rec->mcsrr0 = mfspr(SPRN_MCSRR0);
	rec->mcsrr1 = mfspr(SPRN_MCSRR1);
	getnstimeofday(&ts);
	rec->tsec = (u32)ts.tv_sec;
	rec->tnsec = (u32)ts.tv_nsec;
	rec->msr = (u32)regs->msr;
	rec->nip = (u32)regs->nip;
	// Code is read for kernel-mode checks only; a read that fails stores 0 instead of faulting
	// again.
	if (!(regs->msr & MSR_PR)) {
		rec->code = sim_board_read32(rec->nip, &w) ? 0 : w;
		rec->pnip = kqxt_v2p(rec->nip);
		// Also turns away 0xFFFFFFFF, the value for no translation.
		if (rec->pnip <= KQXT_DIRECT_READ_MAX)
			rec->pcode = sim_board_read32(KQXT_DIRECT_BASE + rec->pnip, &w) ? 0 : w;
		else
			rec->pcode = 0;
	} else {
		rec->code = 0;
		rec->pnip = 0;
		rec->pcode = 0;
	}
	rec->current_task = lo32(current);
	rec->pid = (u32)current->pid;
	memcpy(rec->name, current->comm, sizeof(rec->name));
}

// area needs room for 64 words: 32 registers, then each one translated as if it were an address.
void mt_mchk_savregs(u32 *area, struct pt_regs *regs)
{
	int i;

	for (i = 0; i < 32; i++) {
		area[i] = (u32)regs->gpr[i];
		area[32 + i] = kqxt_v2p((u32)regs->gpr[i]);
	}
}

/* The next record of a log to fill, or NULL when it is to be dropped (do
 * not overwrite, full). In overwrite mode a full log gives up its oldest
 * record, so the reader still sees the newest size - 1. */
static void *kqxt_log_slot(struct kqxt_flog *fl, size_t rec_size)
{
	void *slot;
	// One slot stays unused: with size 256, windx 255 and rindx 0 the ring is full.
	bool full = (u16)((fl->windx + 1) % fl->size) == fl->rindx;

	if (full && (fl->flags & KQXT_FLOG_NOOVERWRITE))
		return NULL;
	slot = (char *)fl->entry + (size_t)fl->windx * rec_size;
	fl->windx = (u16)((fl->windx + 1) % fl->size);
	if (full)
		fl->rindx = (u16)((fl->rindx + 1) % fl->size);
	return slot;
}

int kqx_fennow_mchk(struct pt_regs *regs, int arg)
{
	struct kqxt_flog *fl = &kqxt_flog[1];
	struct kqxt_mchk_entry *rec;
	bool log_all = kqxt_dbg & KQXT_DBG_LOG_ALL;
	u32 mcsr = mfspr(SPRN_MCSR);
	u64 addr = 0;
	int ret = 0;

	// When every check is logged addr stays 0, so the window test further down fails and the
	// result is 0 even for an address in the window.
	if (!log_all) {
		addr = (u64)mfspr(SPRN_MCARU) << 32 | mfspr(SPRN_MCAR);
		if (!(mcsr & 0x8) || addr < mchk_low || addr > mchk_hi)
			return 0;
	}

	rec = (struct kqxt_mchk_entry *)kqxt_log_slot(fl, sizeof(*rec));
	if (!rec) {
		kqxt_info[KQXT_I_FENNOW_DROP]++;
	} else {
		kqxt_info[KQXT_I_FENNOW]++;
		// An arg of 0 is stored as 1, because the dump takes flags of 0 for an empty slot.
		mt_mchk_savbase(rec, regs, arg ? arg : 1);
	}

	// Runs for a dropped record too. Flags 0x001E0000 on a user-mode check give 1 + 4 + 8 = 13.
	if ((mcsr & 0x8) && addr >= mchk_low && addr <= mchk_hi) {
		if ((fl->flags & KQXT_FLOG_USER) && (regs->msr & MSR_PR))
			ret = 1;
		if ((fl->flags & KQXT_FLOG_KERNEL) && !(regs->msr & MSR_PR))
			ret |= 2;
		if (fl->flags & KQXT_FLOG_SKIP) {
			// Steps over one 4-byte instruction; the record was saved before and keeps the old
			// NIP.
			regs->nip += 4;
			ret |= 4;
		}
		if (fl->flags & KQXT_FLOG_RET8)
			ret |= 8;
	}
	if (rec)
		rec->ret = (u32)ret;
	return ret;
}

static void kqxt_set_hid0(void *info)
{
	(void)info;
	// Read, OR and write back, so the other HID0 bits survive.
	mtspr(SPRN_HID0, mfspr(SPRN_HID0) | KQXT_HID0_EMCP);
}

/* Once per load: the watchdog handler in slot 0 and the machine-check
 * input pin enabled on every processor. */
void kqxt_mchk_hw_init(void)
{
	if (kqxt_flags & KQXT_F_HW_MCHK)
		return;
	if (kqxt_dbg & KQXT_DBG_HWINIT)
		printk("kqxt_mchk_hw_init() init wb handler \n");
	// In place before the pin is enabled, so the first check finds its handler.
	ko_kqx_mchk_hdlr[0] = kqxt_hw_mchk;
	on_each_cpu(kqxt_set_hid0, NULL, 1);
	kqxt_flags |= KQXT_F_HW_MCHK;
}

/* The end of the kernel's direct window: 0xF0000000 with more than 1 GiB
 * of memory, else 0xE0000000. */
void kqxt_set_memvtlb(void)
{
	/* the memory node, "/memory" or by its type ("memory@0") */
	struct device_node *np = of_find_node_by_path("/memory");
	const u32 *reg;
	int len, ac, sc;
	u64 size = 0;
	bool big = false;

	kqxt_memvtlb = 0xE0000000;
	if (!np)
		np = of_find_node_by_type(NULL, "memory");
	if (!np)
		return;
	reg = (const u32 *)of_get_property(np, "reg", &len);
	ac = of_n_addr_cells(np);
	sc = of_n_size_cells(np);
	// Needs one full address and size pair; just the first pair is looked at.
	if (reg && sc >= 1 && sc <= 2 && len >= (ac + sc) * 4) {
		// A nonzero high word means 4 GiB or more, whatever the low word holds.
		if (sc == 2 && be32_to_cpu(reg[ac]))
			big = true;
		size = be32_to_cpu(reg[ac + sc - 1]);
		if (size > 0x40000000)
			big = true;
	}
	of_node_put(np);
	if (big)
		kqxt_memvtlb = 0xF0000000;
}
