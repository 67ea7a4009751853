// The early flattened-tree scan and the OF tree, on the TALUN device tree.
#include <gtest/gtest.h>

#include <linux/kernel.h>
#include <linux/of.h>
#include <linux/of_address.h>
#include <linux/of_fdt.h>
#include <linux/of_irq.h>
#include <linux/irqdomain.h>
#include <asm/mpic.h>
#include <asm/setup.h>
#include <sim/fdt.h>
#include <sim/irq.h>
#include <sim/memblock.h>
#include <sim/of.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks the early scan over the flattened blob first, then the node tree that
// unflatten_device_tree() makes from it, including address translation and interrupt mapping. The
// device tree, interrupt and memory block state is global, so the fixture resets all three before
// and after each test and loads the same board tree every time. Tests that use device nodes must
// unflatten first, while the scan tests work on the blob alone. A failed load in SetUp() is fatal
// and keeps the test body from running.
class OfTree : public ::testing::Test {
protected:
	void SetUp() override
	{
		sim::of_reset();
		sim::irq_reset();
		sim::memblock_reset();
		ASSERT_EQ(sim::of_load_file(sim::dtb_path("talun")), 0);
	}
	void TearDown() override
	{
		sim::of_reset();
		sim::irq_reset();
		sim::memblock_reset();
	}
};

struct ScanRec {
	std::string uname;
	int depth;
};

// Collects names and depths in the vector passed through data. Returning 0 keeps the scan going to
// the last node.
int record_scan(unsigned long node, const char *uname, int depth, void *data)
{
	(void)node;
	static_cast<std::vector<ScanRec> *>(data)->push_back({uname, depth});
	return 0;
}

TEST_F(OfTree, EarlyScanVisitsNodesInTreeOrderAndReadsRootCompatible)
{
	std::vector<ScanRec> seen;
	EXPECT_EQ(of_scan_flat_dt(record_scan, &seen), 0);
	ASSERT_GE(seen.size(), 10u);
	EXPECT_EQ(seen[0].uname, "");
	EXPECT_EQ(seen[0].depth, 0);
	EXPECT_EQ(seen[1].uname, "aliases");
	EXPECT_EQ(seen[1].depth, 1);
	// Children follow their parent directly: root, aliases, cpus, then the first CPU at index 3
	// and depth 2.
	EXPECT_EQ(seen[3].uname, "PowerPC,e5500@0");
	EXPECT_EQ(seen[3].depth, 2);

	unsigned long root = of_get_flat_dt_root();
	EXPECT_TRUE(of_flat_dt_is_compatible(root, "vexmor,TALUN"));
	// A prefix of a compatible string is no match; the whole string has to agree.
	EXPECT_FALSE(of_flat_dt_is_compatible(root, "vexmor,TAL"));
	EXPECT_FALSE(of_flat_dt_is_compatible(root, "vexmor,PELDA"));
	// The list ends with a null pointer, and one matching entry is enough.
	const char *const matches[] = {"x,y", "vexmor,TALUN", nullptr};
	EXPECT_TRUE(of_flat_dt_match(root, matches));
}

/* A scan stops at the first callback that answers non-zero. */
int stop_at_chosen(unsigned long node, const char *uname, int depth, void *data)
{
	(void)node;
	(void)depth;
	// Counted before the name is compared, so the node that stops the scan is included in the
	// total.
	++*static_cast<int *>(data);
	return strcmp(uname, "chosen") == 0 ? 7 : 0;
}

TEST_F(OfTree, EarlyScanStopsAtNonZeroAndCommonScansFillTheirState)
{
	int visited = 0;
	// The callback's own value, here 7, comes back as the result of the scan.
	EXPECT_EQ(of_scan_flat_dt(stop_at_chosen, &visited), 7);
	EXPECT_EQ(visited, 9); /* root, aliases, cpus and its 4 cpus, memory, chosen */

	char args[COMMAND_LINE_SIZE] = "";
	EXPECT_EQ(of_scan_flat_dt(early_init_dt_scan_chosen, args), 1);
	EXPECT_STREQ(args, "console=ttyS0,9600 root=/dev/ram rw");

	// Has to run before the memory scan, which uses these cell counts to split reg into addresses
	// and sizes.
	EXPECT_EQ(of_scan_flat_dt(early_init_dt_scan_root, nullptr), 1);
	EXPECT_EQ(dt_root_addr_cells, 2);
	EXPECT_EQ(dt_root_size_cells, 2);
	// The memory callback answers 0, so the scan does not stop at the first memory node. Its
	// effect is seen in the memory block list: one region of 2 GiB from address 0.
	EXPECT_EQ(of_scan_flat_dt(early_init_dt_scan_memory, nullptr), 0);
	EXPECT_EQ(sim::memblock_memory(), (std::vector<sim::MemRegion>{{0, 0x80000000ull}}));
}

TEST_F(OfTree, LongBootArgumentsAreCutToTheCommandLine)
{
	sim::fdt::Tree t;
	std::vector<uint8_t> b = sim::of_blob();
	ASSERT_EQ(sim::fdt::parse(b.data(), b.size(), t), 0);
	t.find("/chosen")->set_string("bootargs", std::string(700, 'a'));
	ASSERT_EQ(sim::of_load_blob(sim::fdt::build(t)), 0);
	char args[COMMAND_LINE_SIZE];
	// With the buffer full of non-zero bytes, the terminating zero must come from the scan itself.
	// The 700 characters have to be cut to leave room for it.
	memset(args, 'z', sizeof(args));
	of_scan_flat_dt(early_init_dt_scan_chosen, args);
	EXPECT_EQ(strlen(args), (size_t)COMMAND_LINE_SIZE - 1);
}

TEST_F(OfTree, UnflattenedTreeAnswersTheOfApi)
{
	// Creates the device nodes behind of_allnodes and of_chosen that the lookups below depend on.
	unflatten_device_tree();
	ASSERT_NE(of_allnodes, nullptr);
	EXPECT_STREQ(of_allnodes->full_name, "/");
	EXPECT_TRUE(of_machine_is_compatible("vexmor,TALUN"));
	EXPECT_FALSE(of_machine_is_compatible("vexmor,PELDA"));

	ASSERT_NE(of_chosen, nullptr);
	struct device_node *chosen = of_find_node_by_path("/chosen");
	EXPECT_EQ(chosen, of_chosen);
	int len = 0;
	const void *bd = of_get_property(chosen, "linux,bdinfo-crash", &len);
	EXPECT_NE(bd, nullptr);
	EXPECT_EQ(len, 64);
	EXPECT_EQ(of_get_property(chosen, "nothing", &len), nullptr);
	of_node_put(chosen);

	struct device_node *serial = of_find_node_by_path("/soc@ffb000000/serial@11c500");
	ASSERT_NE(serial, nullptr);
	EXPECT_STREQ(serial->name, "serial");
	EXPECT_STREQ(serial->type, "serial");
	// Components may omit the unit address in the full tree as well, and the lookup returns the
	// same node pointer.
	EXPECT_EQ(of_find_node_by_path("/soc/serial@11c500"), serial);
	EXPECT_TRUE(of_device_is_compatible(serial, "ns16550"));
	EXPECT_FALSE(of_device_is_compatible(serial, "ns1655"));
	u32 clk = 0;
	EXPECT_EQ(of_property_read_u32(serial, "clock-frequency", &clk), 0);
	EXPECT_EQ(clk, 300000000u);
	EXPECT_EQ(of_property_read_u32(serial, "nothing", &clk), -EINVAL);
	struct device_node *soc = of_get_parent(serial);
	EXPECT_STREQ(soc->full_name, "/soc@ffb000000");
	EXPECT_STREQ(soc->type, "soc");
	EXPECT_STREQ(of_find_node_by_path("/memory@0")->type, "memory");
	// A node without a device_type gets the text "<NULL>" as its type, not a null pointer, so it
	// can be compared as a string.
	EXPECT_STREQ(of_find_node_by_path("/cpus")->type, "<NULL>");

	int n = 0;
	struct device_node *np;
	for_each_compatible_node(np, nullptr, "fsl,qoriq-pcie")
		n++;
	EXPECT_EQ(n, 3);
	n = 0;
	for_each_node_by_type(np, "cpu")
		n++;
	EXPECT_EQ(n, 4);
	n = 0;
	struct device_node *child;
	for_each_child_of_node(soc, child)
		n++;
	EXPECT_EQ(n, 7);

	/* the root's interrupt parent is the MPIC, by phandle */
	struct device_node *pic = of_parse_phandle(of_allnodes, "interrupt-parent", 0);
	ASSERT_NE(pic, nullptr);
	EXPECT_STREQ(pic->full_name, "/soc@ffb000000/pic@40000");
	EXPECT_EQ(of_find_compatible_node(nullptr, "open-pic", "fsl,mpic"), pic);
}

TEST_F(OfTree, AddressesTranslateThroughTheBusRanges)
{
	unflatten_device_tree();
	struct resource r;
	struct device_node *serial = of_find_node_by_path("/soc/serial@11c500");
	ASSERT_EQ(of_address_to_resource(serial, 0, &r), 0);
	// The node's own address 0x11c500 is relative to the bus at 0xffb000000, which gives
	// 0xFFB11C500. The end is inclusive, so a length of 0x100 ends at 0xFFB11C5FF.
	EXPECT_EQ(r.start, 0xFFB11C500ull);
	EXPECT_EQ(r.end, 0xFFB11C5FFull);
	EXPECT_EQ(r.flags, (unsigned long)IORESOURCE_MEM);
	// The node has no second address entry, so index 1 is refused instead of repeating the first.
	EXPECT_EQ(of_address_to_resource(serial, 1, &r), -EINVAL);
	ASSERT_EQ(of_address_to_resource(of_find_node_by_path("/pcie@ffb250000"), 0, &r), 0);
	EXPECT_EQ(r.start, 0xFFB250000ull);
	EXPECT_EQ(of_address_to_resource(of_find_node_by_path("/chosen"), 0, &r), -EINVAL);
}

TEST_F(OfTree, NodeInterruptsMapThroughTheMpicWithTheirSense)
{
	unflatten_device_tree();
	// The controller has to exist before a node is mapped, because the mapping is made in its
	// interrupt domain.
	struct mpic *mpic = mpic_alloc(nullptr, 0, MPIC_BIG_ENDIAN, 0, 512, "test");
	ASSERT_NE(mpic, nullptr);
	struct device_node *serial = of_find_node_by_path("/soc/serial@11c600");
	unsigned int virq = irq_of_parse_and_map(serial, 0);
	ASSERT_NE(virq, 0u);
	sim::IrqMapping m = sim::irq_mapping(virq);
	EXPECT_EQ(m.domain, mpic->irqhost);
	EXPECT_EQ(m.hwirq, 36u);
	EXPECT_EQ(m.type, (unsigned)IRQ_TYPE_LEVEL_HIGH);
	/* the same source again: the same virq */
	EXPECT_EQ(irq_of_parse_and_map(of_find_node_by_path("/soc/serial@11c500"), 0), virq);
	// 0 means no interrupt, both for an index past the node's last entry and for a node without
	// interrupts.
	EXPECT_EQ(irq_of_parse_and_map(serial, 1), 0u);
	EXPECT_EQ(irq_of_parse_and_map(of_find_node_by_path("/chosen"), 0), 0u);

	// Makes the mapping of source 44 fail, which must surface as 0. After the clear the same node
	// maps, so the failure is not remembered.
	sim::irq_fail_mapping(44);
	EXPECT_EQ(irq_of_parse_and_map(of_find_node_by_path("/soc/usb@210000"), 0), 0u);
	sim::irq_fail_clear();
	EXPECT_NE(irq_of_parse_and_map(of_find_node_by_path("/soc/usb@210000"), 0), 0u);
}

} // namespace
