// The board's PCI quirks, run through the platform's fix-up passes.
#include <gtest/gtest.h>

#include <sim/kernel.h>
#include <sim/pci.h>
#include <sim/pci_dev.h>

#include <linux/pci.h>
#include <linux/ioport.h>
#include <linux/vexmor_board.h>

#include <vector>

namespace {

/* what a later header-pass record and a pass-7 record see */
std::vector<unsigned> g_header_classes;
int g_aer_pass_runs;
// Registered for the header pass on the same ids as the XP80 quirk, which runs in the early pass,
// so it must already see the new class.
void record_class(struct pci_dev *dev) { g_header_classes.push_back(dev->class_); }
void record_aer_pass(struct pci_dev *) { g_aer_pass_runs++; }
DECLARE_PCI_FIXUP_HEADER(0x177D, 0xF000, record_class);
DECLARE_PCI_FIXUP_AER_ENABLE(PCI_ANY_ID, PCI_ANY_ID, record_aer_pass);

// Spelled out again instead of taken from quirks.cpp, whose macro is private to that file.
constexpr unsigned long kMemFlags = IORESOURCE_MEM_64 | IORESOURCE_PREFETCH;

class QuirksTest : public ::testing::Test {
protected:
	// The devices made by enumerate, freed in TearDown. The vector's size also picks each new
	// device's slot and BAR addresses.
	std::vector<struct pci_dev *> devs;
	void SetUp() override
	{
		g_header_classes.clear();
		g_aer_pass_runs = 0;
	}
	void TearDown() override
	{
		for (auto *d : devs)
			sim::pci_free_device(d);
		sim::pci_reset();
	}
	/* a record with memory BARs 0, 2 and 4, the command word preset, then
	 * the fix-up passes */
	struct pci_dev *enumerate(uint16_t vendor, uint16_t device, uint16_t cmd,
				  bool claim_bar4 = false, uint32_t cls = 0x0B4000)
	{
		// The size is read before the push, so the first device gets devfn 0 and the second devfn
		// 8.
		struct pci_dev *d = sim::pci_new_device(3, 8 * devs.size(), vendor, device);
		devs.push_back(d);
		d->class_ = cls;
		// Steps by two because a 64-bit BAR takes up two BAR registers.
		for (int i = 0; i < 6; i += 2) {
			// The size now includes this device, so the first one has BARs at 0xC1000000,
			// 0xC1200000 and 0xC1400000, and the second starts at 0xC2000000. Ranges of different
			// devices never overlap.
			d->resource[i].start = 0xC0000000ull + 0x100000ull * (i + 16 * devs.size());
			d->resource[i].end = d->resource[i].start + 0xFFFFF;
			d->resource[i].flags = IORESOURCE_MEM;
		}
		if (claim_bar4) {
			// Puts BAR 4 into the resource tree and so sets its parent, the condition on which the
			// quirk releases it.
			EXPECT_EQ(request_resource(&iomem_resource, &d->resource[4]), 0);
		}
		sim::pci_config_set(d, PCI_COMMAND, 2, cmd);
		// Leaves only the fix-ups' own writes in the log for command_writes to find.
		sim::pci_config_writes_clear(d);
		sim_pci_run_fixups(d);
		return d;
	}
	static std::vector<sim::PciConfigWrite> command_writes(struct pci_dev *d)
	{
		std::vector<sim::PciConfigWrite> out;
		for (const auto &w : sim::pci_config_writes(d))
			if (w.offset == PCI_COMMAND)
				out.push_back(w);
		return out;
	}
};

struct Row {
	uint16_t device;
	bool g; /* the 0x0201/0x0202 variant */
};

// Covers each device id the two Brisand quirks are declared for. The quirks differ only in BAR 4:
// one marks it like the others, the other empties it.
TEST_F(QuirksTest, BrisandDevicesGetMemoryFlagsClassAndCommand)
{
	const Row rows[] = { { 0x0058, false }, { 0x0200, false }, { 0x0203, false }, { 0x0204, false },
			     { 0x0205, false }, { 0x0206, false }, { 0x0207, false }, { 0x0208, false },
			     { 0x0209, false }, { 0x0201, true },  { 0x0202, true } };
	for (const Row &r : rows) {
		SCOPED_TRACE(r.device);
		/* I/O space off (bit 0 clear), a parity bit on: both as they were */
		struct pci_dev *d = enumerate(PCI_VENDOR_ID_VEXMOR, r.device, 0x0040);
		EXPECT_EQ(d->class_, 0x058000u);
		EXPECT_EQ(d->resource[0].flags, IORESOURCE_MEM | kMemFlags);
		EXPECT_EQ(d->resource[2].flags, IORESOURCE_MEM | kMemFlags);
		if (r.g) {
			EXPECT_EQ(d->resource[4].flags, IORESOURCE_MEM) << "flags kept";
			EXPECT_EQ(d->resource[4].start, 0u);
			EXPECT_EQ(d->resource[4].end, 0u);
		} else {
			EXPECT_EQ(d->resource[4].flags, IORESOURCE_MEM | kMemFlags);
			EXPECT_NE(d->resource[4].start, 0u);
		}
		auto w = command_writes(d);
		ASSERT_EQ(w.size(), 1u);
		EXPECT_EQ(w[0].size, 2u);
		// 0x0040 with the memory bit 0x2 and the bus master bit 0x4 added gives 0x0046.
		EXPECT_EQ(w[0].value, 0x0046u);
	}
}

TEST_F(QuirksTest, AClaimedBar4IsReleasedFromTheTree)
{
	struct pci_dev *d = enumerate(PCI_VENDOR_ID_VEXMOR, 0x0201, 0x0001, true);
	EXPECT_EQ(d->resource[4].parent, nullptr);
	// The size is end - start + 1, so an emptied resource counts as 1, not 0.
	EXPECT_EQ(resource_size(&d->resource[4]), 1u) << "start and end 0";
	EXPECT_EQ(d->resource[4].start, 0u);
	/* its old range is free again */
	struct resource probe = { 0xC0000000ull + 0x100000ull * (4 + 16), 0xC0000000ull + 0x100000ull * (4 + 16) + 0xFFFFF,
				  "probe", IORESOURCE_MEM, nullptr, nullptr, nullptr };
	// The probe covers the first device's old BAR 4, 0xC1400000 to 0xC14FFFFF. The request would
	// fail if that range were still claimed.
	EXPECT_EQ(request_resource(&iomem_resource, &probe), 0);
	// The probe lives on the stack, so it must leave the global tree before the test returns.
	EXPECT_EQ(release_resource(&probe), 0);
	auto w = command_writes(d);
	ASSERT_EQ(w.size(), 1u);
	EXPECT_EQ(w[0].value, 0x0007u) << "I/O space stays on";
}

// The ids sit next to the declared ones, such as 0x0057 and 0x020A, or pair a known device id with
// another vendor, so a match that is too wide would show.
TEST_F(QuirksTest, OtherDevicesAndVendorsAreUntouched)
{
	const std::pair<uint16_t, uint16_t> ids[] = {
		{ PCI_VENDOR_ID_VEXMOR, 0x0057 }, { PCI_VENDOR_ID_VEXMOR, 0x020A },
		{ PCI_VENDOR_ID_VEXMOR, 0x005E }, { 0x1234, 0x0201 }, { 0x177D, 0xF001 },
	};
	for (const auto &id : ids) {
		SCOPED_TRACE(id.second);
		struct pci_dev *d = enumerate(id.first, id.second, 0x0001);
		EXPECT_EQ(d->class_, 0x0B4000u);
		EXPECT_EQ(d->resource[0].flags, (unsigned long)IORESOURCE_MEM);
		EXPECT_NE(d->resource[4].start, 0u);
		EXPECT_TRUE(command_writes(d).empty());
	}
	EXPECT_EQ(g_aer_pass_runs, 0) << "enumeration never runs pass 7";
}

TEST_F(QuirksTest, Xp80IsANetworkControllerForEveryLaterPass)
{
	struct pci_dev *d = enumerate(0x177D, 0xF000, 0, false, 0x0B4000);
	EXPECT_EQ(d->class_, 0x028000u);
	// Exactly one entry: the header pass ran once, after the early pass had replaced 0x0B4000.
	EXPECT_EQ(g_header_classes, (std::vector<unsigned>{ 0x028000 }));
	EXPECT_TRUE(command_writes(d).empty());
}

/* a driver of network controllers, class 0x028000 exactly */
int g_net_probes;
int net_probe(struct pci_dev *, const struct pci_device_id *)
{
	g_net_probes++;
	return 0;
}
// Any vendor and device will do, but the mask 0xFFFFFF compares all 24 class bits. The empty entry
// ends the table.
const struct pci_device_id net_ids[] = {
	{ (__u32)PCI_ANY_ID, (__u32)PCI_ANY_ID, (__u32)PCI_ANY_ID, (__u32)PCI_ANY_ID, 0x028000, 0xFFFFFF, 0 },
	{},
};
struct pci_driver net_driver = { .name = "netother", .id_table = net_ids, .probe = net_probe };

// The driver is registered first and the device plugged with its wrong class, so the bind succeeds
// only if the early quirk runs before drivers are matched.
TEST_F(QuirksTest, Xp80IsBoundByADriverOfNetworkControllers)
{
	g_net_probes = 0;
	ASSERT_EQ(pci_register_driver(&net_driver), 0);
	sim::PciDeviceDesc xp80;
	xp80.vendor = 0x177D;
	xp80.device = 0xF000;
	xp80.class_code = 0x0B4000;
	xp80.bus = 1;
	struct pci_dev *d = sim::pci_plug(xp80);
	EXPECT_EQ(sim::pci_state(d).driver, &net_driver);
	EXPECT_EQ(g_net_probes, 1);
	/* the same class on another device id stays unbound */
	xp80.device = 0xF001;
	// Slot 1, function 0, which is devfn 8.
	xp80.devfn = PCI_DEVFN(1, 0);
	struct pci_dev *other = sim::pci_plug(xp80);
	EXPECT_EQ(sim::pci_state(other).driver, nullptr);
	EXPECT_EQ(g_net_probes, 1);
	// The table accepts any vendor, so a driver left registered could bind devices of later tests.
	pci_unregister_driver(&net_driver);
}

TEST_F(QuirksTest, TheAerEnablePassRunsOnlyItsOwnRecords)
{
	struct pci_dev *d = enumerate(0x1957, 0x0824, 0);
	EXPECT_EQ(g_aer_pass_runs, 0);
	// Enumeration leaves this pass out, so it is called directly, as aer_probe does for a root
	// port.
	pci_fixup_device(pci_fixup_aer_enable, d);
	EXPECT_EQ(g_aer_pass_runs, 1);
	pci_fixup_device((enum pci_fixup_pass)8, d);
	EXPECT_EQ(g_aer_pass_runs, 1) << "an unknown pass runs nothing";
}

} // namespace
