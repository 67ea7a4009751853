// The board's PCI resource fix-up hook.
#include "board_fixture.h"

#include <linux/pci.h>
#include <linux/vexmor_board.h>
#include <asm/machdep.h>
#include <sim/kernel.h>
#include <sim/pci_dev.h>

#include <cstring>

namespace board_test {
namespace {

class PciFixup : public Board {
protected:
	std::vector<struct pci_dev *> devs;

	void SetUp() override
	{
		Board::SetUp();
		bring_up(talun_blob());
	}
	void TearDown() override
	{
		for (auto *d : devs)
			sim::pci_free_device(d);
		Board::TearDown();
	}
	struct pci_dev *dev(int bus, unsigned devfn, uint16_t vendor, uint16_t device, uint8_t hdr = 0)
	{
		struct pci_dev *d = sim::pci_new_device(bus, devfn, vendor, device, hdr);
		devs.push_back(d);
		return d;
	}
	/* The fix-up as the platform runs it for an added device. */
	void fixup(struct pci_dev *d)
	{
		sim::log_clear();
		sim::pci_config_writes_clear(d);
		ppc_md.pcibios_fixup_resources(d);
	}
};

TEST_F(PciFixup, AsicIsAnnounced)
{
	struct pci_dev *d = dev(1, 0, PCI_VENDOR_ID_VEXMOR, 0x005E);
	fixup(d);
	std::vector<std::pair<int, std::string>> recs;
	for (auto &r : sim::log_records())
		recs.push_back({r.level, r.text});
	std::vector<std::pair<int, std::string>> want = {{1, "kelbe found!!"}, {6, "Board info 0"}};
	EXPECT_EQ(recs, want);

	/* another device of the maker is not the ASIC */
	fixup(dev(1, 8, PCI_VENDOR_ID_VEXMOR, 0x005F));
	EXPECT_TRUE(lines_at(1).empty());
}

TEST_F(PciFixup, AerOnTheRootComplexOfBusZeroAndTwo)
{
	struct Case {
		int bus;
		int result;          /* what the enable returns */
		const char *line;    /* nullptr: not asked */
	} cases[] = {
		{0, 0, "ppc_pcibios_fixup_resources: AER enabled successfully"},
		{2, 0, "ppc_pcibios_fixup_resources: AER enabled successfully"},
		{0, -EIO, "ppc_pcibios_fixup_resources: AER enable failed"},
		{2, -EINVAL, "ppc_pcibios_fixup_resources: AER enable failed"},
		{1, 0, nullptr},
		{3, 0, nullptr},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.bus);
		struct pci_dev *d = dev(c.bus, 0, PCI_VENDOR_ID_FREESCALE, 0x0824, PCI_HEADER_TYPE_BRIDGE);
		sim::pci_aer_result(d, c.result);
		fixup(d);
		EXPECT_EQ(sim::pci_aer_requests(d), c.line ? 1 : 0);
		EXPECT_EQ(sim::pci_aer_enabled(d), c.line && c.result == 0);
		auto info = lines_at(6);
		if (c.line) {
			ASSERT_EQ(info.size(), 2u);
			EXPECT_EQ(info[0], c.line);
			EXPECT_EQ(info[1], "Board info 0");
		} else {
			EXPECT_EQ(info, std::vector<std::string>{"Board info 0"});
		}
	}
	/* another Freescale device on bus 0 is not asked */
	struct pci_dev *other = dev(0, 8, PCI_VENDOR_ID_FREESCALE, 0x0825);
	fixup(other);
	EXPECT_EQ(sim::pci_aer_requests(other), 0);
}

TEST_F(PciFixup, EveryDeviceSetsTheSubtypeBackTo30)
{
	struct pci_dev *nobus = dev(-1, 0, 0x8086, 0x1234);
	struct pci_dev *plain = dev(7, 0, 0x8086, 0x1234);
	for (struct pci_dev *d : {plain, nobus}) {
		zovp_subtype = 0x105; /* as the board-controller driver's probe leaves it */
		fixup(d);
		EXPECT_EQ(zovp_subtype, 30u);
		EXPECT_EQ(lines_at(6), std::vector<std::string>{"Board info 0"});
		EXPECT_TRUE(sim::pci_config_writes(d).empty());
	}
	zovp_bdrev = 0x1f;
	fixup(plain);
	EXPECT_TRUE(sim::log_contains("Board info 1f"));
}

TEST_F(PciFixup, BridgeAtBus4Devfn0GetsItsWindowsRewritten)
{
	struct pci_dev *br = dev(4, 0, 0x10b5, 0x8624, PCI_HEADER_TYPE_BRIDGE);
	for (int i = PCI_BRIDGE_RESOURCES; i < PCI_BRIDGE_RESOURCES + 3; i++) {
		br->resource[i].start = 0x1000 * i;
		br->resource[i].end = 0x1000 * i + 0xfff;
		br->resource[i].flags = IORESOURCE_MEM;
		br->resource[i].name = "old";
		br->resource[i].parent = &br->resource[0];
	}
	fixup(br);

	for (int i = PCI_BRIDGE_RESOURCES; i < PCI_BRIDGE_RESOURCES + 2; i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(br->resource[i].start, 0u);
		EXPECT_EQ(br->resource[i].end, 0u);
		EXPECT_EQ(br->resource[i].flags, 0u);
		EXPECT_EQ(br->resource[i].name, nullptr);
		EXPECT_EQ(br->resource[i].parent, nullptr);
	}
	const struct resource &pref = br->resource[PCI_BRIDGE_RESOURCES + 2];
	EXPECT_EQ(pref.start, 0x400000000ull);
	EXPECT_EQ(pref.end, 0x47FFFFFFFull);
	EXPECT_EQ(pref.flags, 0x2200u);
	EXPECT_EQ(pref.name, nullptr);
	EXPECT_EQ(pref.parent, nullptr);
	EXPECT_EQ(pref.sibling, nullptr);
	EXPECT_EQ(pref.child, nullptr);

	auto w = sim::pci_config_writes(br);
	ASSERT_EQ(w.size(), 6u);
	const sim::PciConfigWrite want[] = {
		{0x1C, 2, 0x00F0}, {0x30, 4, 0x0000FFFF}, {0x20, 4, 0x0000FFF0},
		{0x24, 4, 0x7FF00000}, {0x28, 4, 0x4}, {0x2C, 4, 0x4},
	};
	for (size_t i = 0; i < 6; i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(w[i].offset, want[i].offset);
		EXPECT_EQ(w[i].size, want[i].size);
		EXPECT_EQ(w[i].value, want[i].value);
	}
	/* the bridge's configuration space holds the 64-bit window */
	EXPECT_EQ(sim::pci_config_get(br, PCI_PREF_MEMORY_BASE, 4), 0x7FF00000u);
	EXPECT_EQ(sim::pci_config_get(br, PCI_PREF_BASE_UPPER32, 4), 4u);
}

TEST_F(PciFixup, OtherDevfnOnBus4AndBus5Devices)
{
	/* devfn 1 on bus 4: no rewrite (bus and devfn decide, not the kind) */
	struct pci_dev *br1 = dev(4, 1, 0x10b5, 0x8624, PCI_HEADER_TYPE_BRIDGE);
	br1->resource[PCI_BRIDGE_RESOURCES].flags = IORESOURCE_IO;
	br1->resource[PCI_BRIDGE_RESOURCES].start = 0x1000;
	fixup(br1);
	EXPECT_TRUE(sim::pci_config_writes(br1).empty());
	EXPECT_EQ(br1->resource[PCI_BRIDGE_RESOURCES].flags, (unsigned long)IORESOURCE_IO);
	EXPECT_EQ(br1->resource[PCI_BRIDGE_RESOURCES].start, 0x1000u);

	/* bus 5: memory BARs become prefetchable, I/O BARs do not */
	struct pci_dev *d = dev(5, 0, PCI_VENDOR_ID_VEXMOR, 0x0200);
	d->resource[0].flags = IORESOURCE_MEM;
	d->resource[1].flags = IORESOURCE_IO;
	d->resource[2].flags = IORESOURCE_MEM | IORESOURCE_MEM_64;
	d->resource[PCI_ROM_RESOURCE].flags = IORESOURCE_MEM;
	fixup(d);
	EXPECT_EQ(d->resource[0].flags, (unsigned long)(IORESOURCE_MEM | IORESOURCE_PREFETCH));
	EXPECT_EQ(d->resource[1].flags, (unsigned long)IORESOURCE_IO);
	EXPECT_EQ(d->resource[2].flags, (unsigned long)(IORESOURCE_MEM | IORESOURCE_MEM_64 | IORESOURCE_PREFETCH));
	EXPECT_EQ(d->resource[3].flags, 0u);
	EXPECT_EQ(d->resource[PCI_ROM_RESOURCE].flags, (unsigned long)IORESOURCE_MEM);

	/* a device at 4:0 that is no bridge gets the window writes all the
	 * same: the table names the place, not the kind of device */
	struct pci_dev *ep = dev(4, 0, 0x8086, 0x10d3);
	fixup(ep);
	EXPECT_EQ(sim::pci_config_writes(ep).size(), 6u);
	EXPECT_EQ(ep->resource[PCI_BRIDGE_RESOURCES + 2].start, 0x400000000ull);

	/* the same on another bus stays as it was */
	struct pci_dev *e = dev(6, 0, PCI_VENDOR_ID_VEXMOR, 0x0200);
	e->resource[0].flags = IORESOURCE_MEM;
	fixup(e);
	EXPECT_EQ(e->resource[0].flags, (unsigned long)IORESOURCE_MEM);

	/* devfn 0 on bus 5 is no bridge of the table either: no window writes */
	EXPECT_TRUE(sim::pci_config_writes(d).empty());
}

/* The platform's header pass reaches the hook for every added device, also
 * on a later rescan after the board-controller driver set the subtype. */
TEST_F(PciFixup, PlatformHeaderPassRunsTheHook)
{
	struct pci_dev *d = dev(5, 0, PCI_VENDOR_ID_VEXMOR, 0x005E);
	d->resource[0].start = 0x400000000ull;
	d->resource[0].end = 0x400ffffffull;
	d->resource[0].flags = IORESOURCE_MEM;
	zovp_subtype = 0x105;
	sim::log_clear();
	sim_pci_run_fixups(d);
	EXPECT_EQ(zovp_subtype, 30u);
	EXPECT_TRUE(sim::log_contains("kelbe found!!"));
	EXPECT_TRUE(sim::log_contains("Board info 0"));
	EXPECT_TRUE(d->resource[0].flags & IORESOURCE_PREFETCH);
}

} // namespace
} // namespace board_test
