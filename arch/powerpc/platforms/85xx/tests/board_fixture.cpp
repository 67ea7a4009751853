/*
 * Builds device-tree blobs and resets the simulated machine around each board test. Tests derive
 * from Board, whose SetUp() empties the simulated state and the command lines, and whose
 * TearDown() puts the board's identity globals back. early() loads a blob and scans it while still
 * flat; bring_up() goes on to the machine probe and then the unflattened tree, an order that
 * matters because both later steps work on the blob early() loaded.
 */
#include "board_fixture.h"

#include <linux/of_fdt.h>
#include <linux/vexmor_board.h>
#include <linux/olvid.h>
#include <asm/machdep.h>
#include <asm/prom.h>
#include <asm/setup.h>
#include <sim/ccsr.h>
#include <sim/irq.h>
#include <sim/kernel.h>
#include <sim/mem.h>
#include <sim/memblock.h>
#include <sim/of.h>
#include <sim/boot.h>
#include <sim/ppc.h>

#include <cstring>

#include "vexmor_common.h"

namespace board_test {

std::vector<uint8_t> talun_blob(const std::function<void(sim::fdt::Tree &)> &edit, const std::string &bootargs)
{
	std::vector<uint8_t> b = sim::fdt::load_file(sim::dtb_path("talun"));
	EXPECT_FALSE(b.empty());
	sim::fdt::Tree t;
	EXPECT_EQ(sim::fdt::parse(b.data(), b.size(), t), 0);
	if (edit)
		edit(t);
	return sim::bootloader_fixup(sim::fdt::build(t), bootargs);
}

void Board::SetUp()
{
	sim::of_reset();
	sim::irq_reset();
	sim::memblock_reset();
	sim::machine_reset();
	sim::log_clear();
	sim::udbg_clear();
	sim::platform_calls_clear();
	sim::spr_writes_clear();
	sim::ccsr().reset();
	sim::board_controller().reset();
	memset(cmd_line, 0, sizeof(cmd_line));
	memset(boot_command_line, 0, sizeof(boot_command_line));
	olvid_start = olvid_end = 0;
}

// Clears the injected failures first, so an allocation or mapping failure a test armed cannot
// reach the next one. zovp_cpldp gets its address back, but the block it points at is not zeroed
// here.
void Board::TearDown()
{
	sim::fail_alloc_clear();
	sim::irq_fail_clear();
	/* the identity data as the boot leaves them */
	zovp_bdtype = zovp_gbdtype = ZOVP_BDTYPE_RP;
	zovp_subtype = ZOVP_SUBTYPE_TALUN;
	zovp_bdrev = zovp_svr = zovp_fp_subtype = 0;
	zovp_cpldp = dummy_zovp_cpld;
	sim::of_reset();
	sim::irq_reset();
	sim::machine_reset();
}

void Board::early(const std::vector<uint8_t> &blob)
{
	ASSERT_EQ(sim::of_load_blob(blob), 0);
	early_init_devtree(initial_boot_params);
}

void Board::bring_up(const std::vector<uint8_t> &blob)
{
	early(blob);
	ASSERT_EQ(probe_machine(), 0);
	ASSERT_EQ(sim::machine_name(), "tqz_t104x_qds");
	unflatten_device_tree();
	// Drops the messages of the scan and the probe, so log checks after bring_up() see only what
	// the test itself triggers.
	sim::log_clear();
}

std::vector<std::string> Board::lines_at(int level)
{
	std::vector<std::string> out;
	for (auto &r : sim::log_records())
		if (r.level == level)
			out.push_back(r.text);
	return out;
}

int Board::record_index(const std::string &text)
{
	auto recs = sim::log_records();
	for (size_t i = 0; i < recs.size(); i++)
		if (recs[i].text.find(text) != std::string::npos)
			return (int)i;
	return -1;
}

} // namespace board_test
