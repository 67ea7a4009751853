// Shared set-up of the board file's tests: a fresh device tree, machine,
// interrupt domains, boot memory and hardware models for each test.
#pragma once
#include <gtest/gtest.h>

#include <linux/kernel.h>
#include <sim/fdt.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace board_test {

/* The TALUN device tree with the boot arguments written in, after edit. */
std::vector<uint8_t> talun_blob(const std::function<void(sim::fdt::Tree &)> &edit = nullptr,
				const std::string &bootargs = "console=ttyS0");

class Board : public ::testing::Test {
protected:
	void SetUp() override;
	void TearDown() override;

	/* Loads the blob and runs the early scan of the flattened tree. */
	void early(const std::vector<uint8_t> &blob);
	/* early(), the machine probe (must pick this board), and the OF tree. */
	void bring_up(const std::vector<uint8_t> &blob);

	/* Log records of a level, in order. */
	static std::vector<std::string> lines_at(int level);
	/* Index of the first record containing text, -1 when none. */
	static int record_index(const std::string &text);
};

} // namespace board_test
