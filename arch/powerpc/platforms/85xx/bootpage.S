/*
 * Secondary-core boot page of the TALUN board (e5500 core, 32-bit mode).
 *
 * A secondary core leaves reset with its boot translation pointing the
 * effective page 0xFFFFF000 at this page and starts at the reset vector,
 * the last word of the page. It sets up its core registers and caches,
 * registers itself in the spin table, moves to address space 1 and spins
 * until a starter releases it by writing an entry address into its
 * spin-table entry (the low word last, bit 0 clear).
 *
 * Layout (offsets in the page):
 *	0x000  __secondary_start_page      start code
 *	0x128                              spin loop and release
 *	0x1C0  __spin_table                32-byte entries by core id, zero
 *	0x1E0  __secondary_start_code_end  zero fill follows
 *	0xFFC  __secondary_reset_vector    branch to 0x000
 *
 * A spin-table entry (big-endian words):
 *	+0x00 entry address high   +0x04 entry address low (bit 0: not released)
 *	+0x08 r3 high              +0x0C r3 low
 *	+0x10 reserved             +0x14 PIR
 *	+0x18 r6 high              +0x1C r6 low
 */

/* Special-purpose registers */
#define SPRN_SRR0	26
#define SPRN_SRR1	27
#define SPRN_IVPR	63
#define SPRN_TBWL	284
#define SPRN_TBWU	285
#define SPRN_PIR	286
#define SPRN_MAS0	624
#define SPRN_MAS1	625
#define SPRN_MAS2	626
#define SPRN_MAS3	627
#define SPRN_MAS7	944
#define SPRN_HID0	1008
#define SPRN_L1CSR0	1010
#define SPRN_L1CSR1	1011
#define SPRN_BUCSR	1013
#define SPRN_L2CSR0	1017

/* Spin-table entry */
#define ENTRY_ADDR_HI	0x00
#define ENTRY_ADDR_LO	0x04
#define ENTRY_R3_HI	0x08
#define ENTRY_R3_LO	0x0C
#define ENTRY_PIR	0x14
#define ENTRY_R6_HI	0x18
#define ENTRY_R6_LO	0x1C

#define BOOT_PAGE_EA	0xFFFFF000

	.section .text
	.balign	4096
	.globl	__secondary_start_page
	.type	__secondary_start_page, @function
__secondary_start_page:
.Lpage_start:
	/* machine-check pin and MAS7 update; branch unit on and flushed;
	 * time base from zero */
	lis	%r3, 0x8000
	ori	%r3, %r3, 0x0080
	mtspr	SPRN_HID0, %r3
	isync
	li	%r3, 0x0201
	mtspr	SPRN_BUCSR, %r3
	isync
	li	%r3, 0
	mtspr	SPRN_TBWL, %r3
	mtspr	SPRN_TBWU, %r3

	/* L1 instruction cache, then data cache: flash invalidate, enable */
	mfspr	%r3, SPRN_L1CSR1
	ori	%r3, %r3, 3
	isync
	mtspr	SPRN_L1CSR1, %r3
	isync
	mfspr	%r3, SPRN_L1CSR0
	ori	%r3, %r3, 3
	msync
	isync
	mtspr	SPRN_L1CSR0, %r3
	isync

	/* L2 cache, unless already on: flash invalidate and clear the lock
	 * flash, wait until both bits read back 0, then enable with parity */
	mfspr	%r3, SPRN_L2CSR0
	andis.	%r3, %r3, 0x8000
	bne	1f
	lis	%r4, 0x0020
	ori	%r4, %r4, 0x0400
	sync
	isync
	mtspr	SPRN_L2CSR0, %r4
	isync
2:	mfspr	%r3, SPRN_L2CSR0
	and.	%r3, %r3, %r4
	bne	2b
	lis	%r3, 0xC000
	sync
	isync
	mtspr	SPRN_L2CSR0, %r3
	isync
1:
	/* core id = (PIR >> 5) & 0x1F; its entry at 0xFFFFF1C0 + 32 * id */
	mfspr	%r0, SPRN_PIR
	rlwinm	%r8, %r0, 27, 27, 31
	lis	%r10, 0xFFFF
	ori	%r10, %r10, 0xF1C0
	rlwinm	%r3, %r8, 5, 0, 26
	add	%r10, %r10, %r3
	li	%r3, 0
	li	%r9, 1
	stw	%r0, ENTRY_PIR(%r10)
	stw	%r3, ENTRY_ADDR_HI(%r10)
	stw	%r9, ENTRY_ADDR_LO(%r10)
	stw	%r3, ENTRY_R3_HI(%r10)
	stw	%r8, ENTRY_R3_LO(%r10)
	stw	%r3, ENTRY_R6_HI(%r10)
	stw	%r3, ENTRY_R6_LO(%r10)

	/* this page in address space 1: TLB1 entry 1, 4 KiB, protected,
	 * cache-inhibited and guarded, supervisor read/write/execute */
	lis	%r3, 0x1001
	mtspr	SPRN_MAS0, %r3
	lis	%r3, 0xC000
	ori	%r3, %r3, 0x1100
	mtspr	SPRN_MAS1, %r3
	lis	%r3, 0xFFFF
	ori	%r4, %r3, 0xF00A
	mtspr	SPRN_MAS2, %r4
	ori	%r4, %r3, 0xF015
	mtspr	SPRN_MAS3, %r4
	isync
	tlbwe
	isync

	/* into the spin loop with the instruction and data space bits set;
	 * r13 keeps the MSR the core started with */
	mfmsr	%r13
	ori	%r4, %r13, 0x30
	mtspr	SPRN_SRR1, %r4
	ori	%r12, %r3, 0xF128
	mtspr	SPRN_SRR0, %r12
	rfi

	/* spin until released */
	.org	__secondary_start_page + 0x128
spin_loop:
	lwz	%r12, ENTRY_ADDR_LO(%r10)
	andi.	%r0, %r12, 1
	bne	spin_loop

	/* released: r11 entry address high, r12 low; mark the entry taken */
	lwz	%r11, ENTRY_ADDR_HI(%r10)
	li	%r0, 3
	stw	%r0, ENTRY_ADDR_LO(%r10)
	rlwinm	%r14, %r12, 0, 0, 5		/* base = low & 0xFC000000 */

	lwz	%r3, ENTRY_R3_LO(%r10)
	li	%r4, 0
	li	%r5, 0
	lwz	%r6, ENTRY_R6_LO(%r10)
	lis	%r7, 0x0400			/* 64 MiB: the initial mapping */
	li	%r8, 0
	li	%r9, 0

	lwz	%r0, ENTRY_PIR(%r10)
	mtspr	SPRN_PIR, %r0
	mfspr	%r0, SPRN_PIR
	stw	%r0, ENTRY_PIR(%r10)

	mtspr	SPRN_IVPR, %r14

	/* the entry's 64 MiB in address space 0: TLB1 entry 0 */
	lis	%r0, 0x1000
	mtspr	SPRN_MAS0, %r0
	lis	%r0, 0xC000
	ori	%r0, %r0, 0x0800
	mtspr	SPRN_MAS1, %r0
	mtspr	SPRN_MAS2, %r14
	ori	%r0, %r14, 0x15
	mtspr	SPRN_MAS3, %r0
	mtspr	SPRN_MAS7, %r11
	isync
	tlbwe
	isync

	/* to the entry address with the MSR the core started with */
	mtspr	SPRN_SRR0, %r12
	mtspr	SPRN_SRR1, %r13
	rfi

	.org	__secondary_start_page + 0x1C0
	.globl	__spin_table
	.type	__spin_table, @object
__spin_table:
	.space	32
	.size	__spin_table, 32

	.globl	__secondary_start_code_end
	.type	__secondary_start_code_end, @object
__secondary_start_code_end:
	.size	__secondary_start_code_end, 0

	.org	__secondary_start_page + 0xFFC
	.globl	__secondary_reset_vector
	.type	__secondary_reset_vector, @function
__secondary_reset_vector:
	b	.Lpage_start
	.size	__secondary_reset_vector, 4
	.size	__secondary_start_page, . - __secondary_start_page

	.section .note.GNU-stack, "", @progbits
