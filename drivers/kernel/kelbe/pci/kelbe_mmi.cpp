/*
 * Indirect register access through an ASIC's master cache: a block number,
 * an address and a word count are programmed into three configuration
 * registers, and the transfer's words pass through a 2 KiB data window.
 * One spinlock serialises whole transfers of all ASICs. On top of it: the
 * FE and TOP block accessors and the hardware timestamp.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/types.h>
#include <linux/io.h>
#include <linux/spinlock.h>
#include <asm/barrier.h>

#include "kelbe_pci_internal.h"

// Maps two ranges of each bound ASIC's BAR 0 and carries block register accesses over them. A
// transfer takes the lock, has master_cache_map clear an old error and program the request, and
// then moves the words through the window. The block accessors and the timestamp only build an id
// and call down into that path. The two base tables hold a marker until init fills them, and
// kelbe_asic_get_reg tests it before a pointer is handed out. Init skips unbound ASICs, so it has
// to run after they are probed.
#define MC_CONFIG_ADDR     0x87800u
#define MC_ADDR            0x87804u
#define MC_CONTROL         0x87808u
#define MC_CONFIG_LEN      0x200u
#define MC_WINDOW          0x86000u
#define MC_WINDOW_LEN      0x800u
#define MC_ERROR_BIT       0x10000000u
#define MC_START           0x80000000u
#define MC_BURST_MAX       10u

// Marks an empty slot of the base tables. It is not NULL, so a slot has to be compared with this
// value and not tested for zero.
#define KELBE_NOT_MAPPED ((void __iomem *)(uintptr_t)0xFFFFFFFFu)

#define KELBE_TS_CONTROL 0x30001000u
#define KELBE_TS_LATCH   0x20u
#define KELBE_TS_SAMPLE  0x30001020u

extern "C" {
void __iomem *g_mc_config_base_reg[KELBE_MAX_ASICS] = { KELBE_NOT_MAPPED, KELBE_NOT_MAPPED,
							KELBE_NOT_MAPPED, KELBE_NOT_MAPPED };
void __iomem *g_mc_window_base_reg[KELBE_MAX_ASICS] = { KELBE_NOT_MAPPED, KELBE_NOT_MAPPED,
							KELBE_NOT_MAPPED, KELBE_NOT_MAPPED };
DEFINE_SPINLOCK(g_kelbe_mmi_spinlock);
}

void kelbe_askio_mmi_init(void)
{
	int i;

	spin_lock_init(&g_kelbe_mmi_spinlock);
	for (i = 0; i < KELBE_MAX_ASICS; i++) {
		g_mc_config_base_reg[i] = KELBE_NOT_MAPPED;
		g_mc_window_base_reg[i] = KELBE_NOT_MAPPED;
	}
	// The slots already hold the marker here, so an ASIC that is skipped, or not reached after a
	// failed mapping, stays refused by kelbe_asic_get_reg.
	for (i = 0; i < no_of_kelbes && i < KELBE_MAX_ASICS; i++) {
		u32 start = kelbe_pci_get_mmio_start((u32)i);
		void __iomem *cfg, *win;

		/* a slot whose probe did not bind is not reached at all */
		if (start == KELBE_MMIO_FREE || !kelbe_pci_bound_dev((u32)i))
			continue;
		cfg = ioremap(start + MC_CONFIG_ADDR, MC_CONFIG_LEN);
		if (!cfg) {
			printk("\0011%s: ioremap error(asic=%d, addr=0x%08x, len=0x%08x)\n", KELBE_MMI_HDR,
			       i, start + MC_CONFIG_ADDR, MC_CONFIG_LEN);
			return;
		}
		win = ioremap(start + MC_WINDOW, MC_WINDOW_LEN);
		if (!win) {
			printk("\0011%s: ioremap error(asic=%d, addr=0x%08x, len=0x%08x)\n", KELBE_MMI_HDR,
			       i, start + MC_WINDOW, MC_WINDOW_LEN);
			iounmap(cfg);
			return;
		}
		// Both bases are stored together, after both mappings succeeded, so a slot has either two
		// mappings or none.
		g_mc_config_base_reg[i] = cfg;
		g_mc_window_base_reg[i] = win;
	}
}

void kelbe_askio_mmi_exit(void)
{
	unsigned long flags;
	void __iomem *cfg[KELBE_MAX_ASICS];
	void __iomem *win[KELBE_MAX_ASICS];
	int i;

	// A transfer holds this lock from start to end, so none is under way while the slots are
	// emptied, and a later one finds the marker. The unmapping waits until the lock is dropped
	// because iounmap may sleep.
	spin_lock_irqsave(&g_kelbe_mmi_spinlock, flags);
	for (i = 0; i < KELBE_MAX_ASICS; i++) {
		cfg[i] = g_mc_config_base_reg[i];
		win[i] = g_mc_window_base_reg[i];
		g_mc_config_base_reg[i] = KELBE_NOT_MAPPED;
		g_mc_window_base_reg[i] = KELBE_NOT_MAPPED;
	}
	spin_unlock_irqrestore(&g_kelbe_mmi_spinlock, flags);
	for (i = 0; i < KELBE_MAX_ASICS; i++) {
		if (cfg[i] != KELBE_NOT_MAPPED)
			iounmap(cfg[i]);
		if (win[i] != KELBE_NOT_MAPPED)
			iounmap(win[i]);
	}
}

// Turns a BAR 0 offset into a pointer in one of the two mappings: 0x87804 gives the config base +
// 4, 0x86008 the window base + 8, and 0x87A00, just past the config range, gives NULL. The caller
// has to test for NULL.
void __iomem *kelbe_asic_get_reg(u32 index, u32 offset)
{
	if (index >= KELBE_MAX_ASICS || g_mc_config_base_reg[index] == KELBE_NOT_MAPPED ||
	    g_mc_window_base_reg[index] == KELBE_NOT_MAPPED || !kelbe_pci_bound_dev(index)) {
		printk("\0011%s: %s(%d, 0x%08x), invalid asic\n", KELBE_MMI_HDR, __func__, index, offset);
		return NULL;
	}
	if (offset >= MC_CONFIG_ADDR && offset < MC_CONFIG_ADDR + MC_CONFIG_LEN)
		return (u8 __iomem *)g_mc_config_base_reg[index] + (offset - MC_CONFIG_ADDR);
	if (offset >= MC_WINDOW && offset < MC_WINDOW + MC_WINDOW_LEN)
		return (u8 __iomem *)g_mc_window_base_reg[index] + (offset - MC_WINDOW);
	printk("\0011%s: %s(%d, 0x%08x), invalid address range\n", KELBE_MMI_HDR, __func__, index,
	       offset);
	return NULL;
}

void kelbe_asic_write_dev(u32 index, u32 offset, u32 value)
{
	void __iomem *reg = kelbe_asic_get_reg(index, offset);

	if (!reg) {
		printk("\0011%s: %s(%d, 0x%08x), invalid regaddr\n", KELBE_MMI_HDR, __func__, index,
		       offset);
		return;
	}
	out_be32(reg, value);
	mb();
}

// A refused access returns 0, the same as a register that holds 0; the log line is what tells them
// apart.
u32 kelbe_asic_read_dev(u32 index, u32 offset)
{
	void __iomem *reg = kelbe_asic_get_reg(index, offset);
	u32 v;

	if (!reg) {
		printk("\0011%s: %s(%d, 0x%08x), invalid regaddr\n", KELBE_MMI_HDR, __func__, index,
		       offset);
		return 0;
	}
	v = in_be32(reg);
	mb();
	return v;
}

// Returns 1 when the error bit was found set, even if it could be cleared. The failing address is
// read before the clearing write so that it can be logged.
int check_master_cache_error(u32 asic)
{
	u32 cfg = kelbe_asic_read_dev(asic, MC_CONFIG_ADDR);
	u32 addr;

	if (!(cfg & MC_ERROR_BIT))
		return 0;
	addr = kelbe_asic_read_dev(asic, MC_ADDR);
	printk("\0011%s, asic=%d, read MC_CONFIG_ADDR(0x%08x) error\n", KELBE_MMI_HDR, asic,
	       MC_CONFIG_ADDR);
	printk("\0011%s, asic=%d: cache line error, addr:0x%08x, val:0x%08x\n", KELBE_MMI_HDR, asic,
	       addr, cfg);
	// Writing the bit as 1 is what clears it, and the read back checks that. The other fields are
	// overwritten with 0, which does no harm because master_cache_map programs them anew for each
	// request.
	kelbe_asic_write_dev(asic, MC_CONFIG_ADDR, MC_ERROR_BIT);
	cfg = kelbe_asic_read_dev(asic, MC_CONFIG_ADDR);
	if (cfg & MC_ERROR_BIT)
		printk("\0011%s, asic=%d, bit 28 not reset to 0\n", KELBE_MMI_HDR, asic);
	return 1;
}

// Rounds the count up to a power of two and subtracts one: 1 gives 0, 3 gives 3, 5 gives 7 and 10
// gives 15.
static u32 master_cache_size_code(u32 count)
{
	u32 p = 1;

	if (count <= 1)
		return 0;
	while (p < count)
		p <<= 1;
	return p - 1;
}

// The id holds the ASIC above bit 3 and the block in the low four bits, so 0x13 is ASIC 1, block
// 3. Three words of that block give a config value of 0x20300 and a control value of 0x8000000C
// for a read, 0x8000020C for a write. The count must be at least 1, as count - 1 is encoded.
u32 master_cache_map(u32 id, u32 address, u32 count, int write)
{
	u32 asic = (id >> 4) & 0xFF;
	u32 block = id & 0xF;
	u32 control;

	check_master_cache_error(asic);
	kelbe_asic_write_dev(asic, MC_CONFIG_ADDR, block << 8 | (count - 1) << 16);
	kelbe_asic_write_dev(asic, MC_ADDR, address);
	control = MC_START | master_cache_size_code(count) << 2;
	if (write)
		control |= (count - 1) << 8;
	// Written last because it carries the start bit; block, length and address must be in place by
	// then.
	kelbe_asic_write_dev(asic, MC_CONTROL, control);
	return MC_WINDOW;
}

/* A burst stays inside the 2 KiB block of its first word and ends before
 * that block's last byte. */
static bool master_cache_is_burst(u32 address, u32 count)
{
	// Computed in 64 bits so that a range near the top of the address space does not wrap to a
	// small value and pass the test. Two words at 0x7F8 end at 0x7FF and are refused, while one
	// word ends at 0x7FB and passes.
	u64 last = (u64)address + 4ull * count - 1;

	return count <= MC_BURST_MAX && last < (u64)(address | 0x7FF);
}

static void master_cache_transfer(u32 id, u32 address, u32 *buffer, u32 count, int write)
{
	u32 asic = (id >> 4) & 0xFF;
	unsigned long flags;
	u32 i;

	if (!count || !buffer)
		return;
	// Interrupts stay off so that a handler on this CPU cannot spin on a lock held by the transfer
	// it interrupted.
	spin_lock_irqsave(&g_kelbe_mmi_spinlock, flags);
	if (master_cache_is_burst(address, count)) {
		u32 win = master_cache_map(id, address, count, write);

		for (i = 0; i < count; i++) {
			if (write)
				kelbe_asic_write_dev(asic, win + 4 * i, buffer[i]);
			else
				buffer[i] = kelbe_asic_read_dev(asic, win + 4 * i);
		}
		if (check_master_cache_error(asic))
			printk("\0011%s: %s(%d, 0x%08x, dataAddr, %d), mc error\n", KELBE_MMI_HDR,
			       write ? "master_cache_k_io_mmiwrite" : "master_cache_k_io_mmiread", asic,
			       address, count);
	} else {
		// Each word is a request of its own with count 1, and an error left by one is logged and
		// cleared at the start of the next.
		for (i = 0; i < count; i++) {
			u32 win = master_cache_map(id, address + 4 * i, 1, write);

			if (write)
				kelbe_asic_write_dev(asic, win, buffer[i]);
			else
				buffer[i] = kelbe_asic_read_dev(asic, win);
		}
	}
	spin_unlock_irqrestore(&g_kelbe_mmi_spinlock, flags);
}

void master_cache_k_io_mmiwrite(u32 id, u32 address, u32 *buffer, u32 count)
{
	master_cache_transfer(id, address, buffer, count, 1);
}

void master_cache_k_io_mmiread(u32 id, u32 address, u32 *buffer, u32 count)
{
	master_cache_transfer(id, address, buffer, count, 0);
}

// Packs the id that master_cache_map takes apart: ASIC 2 with the FE block gives 0x23.
void kelbe_fe_reg_read_intr(u32 index, u32 address, u32 offset, u32 count, u32 *buffer)
{
	master_cache_k_io_mmiread(index << 4 | KELBE_BLOCK_FE, address + offset, buffer, count);
}

void kelbe_fe_reg_write_intr(u32 index, u32 address, u32 offset, u32 count, u32 *buffer)
{
	master_cache_k_io_mmiwrite(index << 4 | KELBE_BLOCK_FE, address + offset, buffer, count);
}

void kelbe_top_reg_read(u32 index, u32 address, u32 offset, u32 count, u32 *buffer)
{
	master_cache_k_io_mmiread(index << 4 | KELBE_BLOCK_TOP, address + offset, buffer, count);
}

void kelbe_top_reg_write(u32 index, u32 address, u32 offset, u32 count, u32 *buffer)
{
	master_cache_k_io_mmiwrite(index << 4 | KELBE_BLOCK_TOP, address + offset, buffer, count);
}

// Returns 0 and leaves both outputs untouched when a pointer is NULL or the ASIC is not bound. The
// accessors report no status, so a master-cache error shows in the log and not in the result.
int kelbe_read_hw_timestamp(int asic, u32 *ns, u32 *sec)
{
	u32 ctl = 0;
	u32 sample[3] = { 0, 0, 0 };

	if (!ns || !sec)
		return 0;
	if (asic < 0 || asic >= no_of_kelbes || !kelbe_pci_bound_dev((u32)asic))
		return 0;
	kelbe_fe_reg_read_intr((u32)asic, KELBE_TS_CONTROL, 0, 1, &ctl);
	// Added to the value just read so that the other control bits keep their state. The write has
	// to come before the sample is read.
	ctl |= KELBE_TS_LATCH;
	kelbe_fe_reg_write_intr((u32)asic, KELBE_TS_CONTROL, 0, 1, &ctl);
	kelbe_fe_reg_read_intr((u32)asic, KELBE_TS_SAMPLE, 0, 3, sample);
	*ns = sample[0];
	*sec = sample[1];
	return 1;
}
EXPORT_SYMBOL(kelbe_read_hw_timestamp);
