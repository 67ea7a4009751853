// Runs the early device-tree scan of the TALUN tree with given boot
// arguments, from a clean start.
#pragma once
#include <gtest/gtest.h>

#include <linux/kernel.h>
#include <linux/of_fdt.h>
#include <linux/olvid.h>
#include <asm/prom.h>
#include <asm/setup.h>
#include <sim/boot.h>
#include <sim/fdt.h>
#include <sim/kernel.h>
#include <sim/memblock.h>
#include <sim/of.h>

#include <cstring>
#include <string>

class EarlyBoot : public ::testing::Test {
protected:
	void SetUp() override { reset(); }
	void TearDown() override
	{
		reset();
		sim::of_reset();
	}
	static void reset()
	{
		sim::memblock_reset();
		sim::log_clear();
		memset(cmd_line, 0, sizeof(cmd_line));
		memset(boot_command_line, 0, sizeof(boot_command_line));
		olvid_start = olvid_end = 0;
	}
	/* The boot loader's blob with these boot arguments, then the scan. */
	static void early(const std::string &bootargs)
	{
		reset();
		std::vector<uint8_t> b = sim::fdt::load_file(sim::dtb_path("talun"));
		ASSERT_FALSE(b.empty());
		ASSERT_EQ(sim::of_load_blob(sim::bootloader_fixup(b, bootargs)), 0);
		early_init_devtree(initial_boot_params);
	}
};
