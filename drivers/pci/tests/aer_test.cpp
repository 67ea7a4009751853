// The AER root-port driver: the AER-enable pass run when a root port's
// reporting is turned on, and the board's hook on each error source.
#include <gtest/gtest.h>

#include <sim/kernel.h>
#include <sim/mem.h>
#include <sim/pci.h>
#include <sim/pci_dev.h>
#include <sim/time.h>

#include <linux/kernel.h>
#include <linux/pci.h>
#include <linux/irqflags.h>
#include <linux/aerdrv.h>
#include <linux/vexmor_aer.h>

#include <vector>

namespace {

constexpr uint16_t kPortVendor = 0x1957;
constexpr uint16_t kPortDevice = 0x0440;
constexpr unsigned kPortIrq = 77;

/* the pass-7 record: what the port's configuration log held when it ran */
struct PassRun {
	struct pci_dev *dev;
	std::vector<sim::PciConfigWrite> writes;
};
// Filled by record_aer_pass and emptied in SetUp, so a test sees only the runs it caused itself.
std::vector<PassRun> g_pass_runs;
// Copies the configuration write log as it stands when the pass runs. Later writes do not reach
// the copy, which lets a test check what came before the pass.
void record_aer_pass(struct pci_dev *dev) { g_pass_runs.push_back({ dev, sim::pci_config_writes(dev) }); }
DECLARE_PCI_FIXUP_AER_ENABLE(PCI_ANY_ID, PCI_ANY_ID, record_aer_pass);

/* what the hook saw */
struct HookCall {
	struct pci_dev *port;
	unsigned source;
	bool irqs_off;
	size_t status_writes; /* write-backs of the Root Error Status by then */
};
std::vector<HookCall> g_hook_calls;
// The hook stores this value into the source it is handed.
unsigned g_hook_value;
bool g_hook_sleeps;

// Counts from the last time the write log was cleared, so a test that expects an exact number
// calls pci_config_writes_clear first.
size_t status_writes(struct pci_dev *port)
{
	size_t n = 0;
	for (const auto &w : sim::pci_config_writes(port))
		if (w.offset == sim::pci_aer_pos(port) + PCI_ERR_ROOT_STATUS)
			n++;
	return n;
}

void hook(struct pci_dev *port, unsigned int *source)
{
	// Recorded before the overwrite below, so the entry keeps the value aer_irq read from the
	// source register.
	g_hook_calls.push_back({ port, *source, irqs_disabled() != 0, status_writes(port) });
	*source = g_hook_value;
	// aer_irq calls the hook inside spin_lock_irqsave, so this check runs in atomic context and
	// counts as a fault.
	if (g_hook_sleeps)
		might_sleep();
}

struct pci_aer_callbacks g_with_hook = { hook };
// pci_aer_set_callbacks copies just the function pointer, so registering a record with a null
// callback is how a hook is taken off.
struct pci_aer_callbacks g_no_hook = { nullptr };

// Bus and interrupt numbers follow devfn so that ports do not collide: devfn 0 gives secondary bus
// 1 and interrupt 77, devfn 8 gives bus 9 and interrupt 85.
sim::PciDeviceDesc port_desc(unsigned devfn, uint8_t type = PCI_EXP_TYPE_ROOT_PORT, bool aer = true)
{
	sim::PciDeviceDesc d;
	d.vendor = kPortVendor;
	d.device = kPortDevice;
	d.class_code = 0x060400;
	d.hdr_type = PCI_HEADER_TYPE_BRIDGE;
	d.bus = 0;
	d.devfn = devfn;
	d.secondary_bus = 1 + devfn;
	d.pcie_cap = 0x4C;
	d.pcie_type = type;
	d.aer = aer;
	d.legacy_irq = kPortIrq + devfn;
	d.msi_capable = false;
	return d;
}

class AerTest : public ::testing::Test {
protected:
	// The driver registers itself through device_initcall, so the initcalls have to run before a
	// plugged port can be probed.
	static void SetUpTestSuite() { sim::run_initcalls(); }
	void SetUp() override
	{
		g_pass_runs.clear();
		g_hook_calls.clear();
		g_hook_value = 0;
		g_hook_sleeps = false;
		// The callback pointer is a static in the driver and outlives a test, so it is reset here
		// and again in TearDown.
		pci_aer_set_callbacks(&g_no_hook);
		sim::pci_aer_reports_clear();
	}
	void TearDown() override
	{
		pci_aer_set_callbacks(&g_no_hook);
		sim::pci_reset();
	}
	struct pci_dev *plug_port()
	{
		struct pci_dev *port = sim::pci_plug(port_desc(0));
		// An offset of 0 means the capability was not found, and the register addresses the tests
		// build on it would be wrong.
		EXPECT_NE(sim::pci_aer_pos(port), 0u);
		return port;
	}
	static uint32_t root_status(struct pci_dev *port)
	{
		return sim::pci_config_get(port, sim::pci_aer_pos(port) + PCI_ERR_ROOT_STATUS, 4);
	}
};

// Plugging the port runs aer_probe, which requests the interrupt, enables reporting and then runs
// the pass. The last write in the copied log must therefore be the root command, which pins the
// order of the last two steps.
TEST_F(AerTest, EnablingAPortsReportingRunsTheAerEnablePassAfterTheCommandWrite)
{
	struct pci_dev *port = plug_port();
	unsigned pos = sim::pci_aer_pos(port);
	ASSERT_EQ(g_pass_runs.size(), 1u);
	EXPECT_EQ(g_pass_runs[0].dev, port);
	ASSERT_FALSE(g_pass_runs[0].writes.empty());
	const sim::PciConfigWrite &last = g_pass_runs[0].writes.back();
	EXPECT_EQ(last.offset, pos + PCI_ERR_ROOT_COMMAND);
	EXPECT_EQ(last.size, 4u);
	EXPECT_EQ(last.value, 7u);
	EXPECT_EQ(sim::pci_config_get(port, pos + PCI_ERR_ROOT_COMMAND, 4), 7u);
	sim::IrqInfo irq = sim::irq_info(kPortIrq);
	EXPECT_TRUE(irq.requested);
	EXPECT_EQ(irq.name, "aerdrv");

	/* taking the port away frees the interrupt and turns reporting off */
	sim::pci_unplug(port);
	EXPECT_FALSE(sim::irq_info(kPortIrq).requested);
	EXPECT_EQ(g_pass_runs.size(), 1u);
}

// The driver asks for root ports that offer the AER service. Each case misses one of the two
// conditions, so aer_probe must not run.
TEST_F(AerTest, PortsWithoutTheServiceAreLeftAlone)
{
	struct Case {
		const char *what;
		uint8_t type;
		bool aer;
	};
	const Case cases[] = {
		{ "root port without AER", PCI_EXP_TYPE_ROOT_PORT, false },
		{ "downstream port with AER", PCI_EXP_TYPE_DOWNSTREAM, true },
		{ "endpoint with AER", PCI_EXP_TYPE_ENDPOINT, true },
	};
	// Eight devfns make one slot, so the cases sit in slots 1, 2 and 3 with interrupts 85, 93 and
	// 101. They all stay plugged until TearDown.
	unsigned devfn = 8;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		struct pci_dev *d = sim::pci_plug(port_desc(devfn, c.type, c.aer));
		EXPECT_TRUE(g_pass_runs.empty()) << "plugging never runs the AER-enable pass";
		EXPECT_FALSE(sim::irq_info(d->irq).requested);
		devfn += 8;
	}
}

// Only the two "received" bits make aer_irq take the interrupt. Fatal bits without them give
// IRQ_NONE, with nothing stored and nothing written back.
TEST_F(AerTest, WithoutAHookTheRegistersSourceIsStoredAndTheStatusCleared)
{
	struct pci_dev *port = plug_port();
	struct Case {
		uint32_t status;
		bool handled;
	};
	const Case cases[] = {
		{ PCI_ERR_ROOT_COR_RCV, true },
		{ PCI_ERR_ROOT_UNCOR_RCV | PCI_ERR_ROOT_NONFATAL_RCV, true },
		{ PCI_ERR_ROOT_COR_RCV | PCI_ERR_ROOT_MULTI_COR_RCV | PCI_ERR_ROOT_UNCOR_RCV, true },
		{ PCI_ERR_ROOT_FIRST_FATAL | PCI_ERR_ROOT_FATAL_RCV, false },
		{ 0, false },
	};
	std::vector<sim::PciAerReport> expect;
	uint32_t source = 0x00100008;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.status);
		sim::pci_config_writes_clear(port);
		EXPECT_EQ(sim::pci_aer_raise(port, c.status, source), c.handled ? 1 : 0);
		// aer_irq only stores the source and schedules work; the report appears once that work has
		// run.
		sim::run_pending();
		if (c.handled) {
			expect.push_back({ c.status, source });
			EXPECT_EQ(status_writes(port), 1u);
			EXPECT_EQ(root_status(port), 0u) << "written back to clear";
		} else {
			EXPECT_EQ(status_writes(port), 0u);
			EXPECT_EQ(root_status(port), c.status) << "left latched";
			// An unhandled status stays set, so it is zeroed by hand before the next case.
			sim::pci_config_set(port, sim::pci_aer_pos(port) + PCI_ERR_ROOT_STATUS, 4, 0);
		}
		// Reports add up over the cases. After an unhandled one the size and the last entry must
		// be those of the last handled case.
		auto got = sim::pci_aer_reports(port);
		ASSERT_EQ(got.size(), expect.size());
		EXPECT_EQ(got.back().status, expect.back().status);
		EXPECT_EQ(got.back().source, expect.back().source);
		// Adds one to each 16-bit half, 0x00100008 to 0x00110009, so a stale source cannot pass
		// for the current one.
		source += 0x00010001;
	}
	EXPECT_TRUE(g_hook_calls.empty());
}

TEST_F(AerTest, TheHookSeesTheSourceBeforeTheStatusIsClearedAndItsValueIsStored)
{
	struct pci_dev *port = plug_port();
	pci_aer_set_callbacks(&g_with_hook);
	g_hook_value = 0xDEAD0042;
	sim::pci_config_writes_clear(port);
	EXPECT_EQ(sim::pci_aer_raise(port, PCI_ERR_ROOT_UNCOR_RCV, 0x00280000), 1);
	ASSERT_EQ(g_hook_calls.size(), 1u);
	EXPECT_EQ(g_hook_calls[0].port, port);
	EXPECT_EQ(g_hook_calls[0].source, 0x00280000u) << "the register's value";
	EXPECT_TRUE(g_hook_calls[0].irqs_off);
	EXPECT_EQ(g_hook_calls[0].status_writes, 0u) << "called before the write-back";
	EXPECT_EQ(status_writes(port), 1u);
	sim::run_pending();
	auto got = sim::pci_aer_reports(port);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].source, 0xDEAD0042u);
	EXPECT_EQ(got[0].status, (uint32_t)PCI_ERR_ROOT_UNCOR_RCV);

	/* no received error: the hook is not asked */
	EXPECT_EQ(sim::pci_aer_raise(port, 0, 0x1234), 0);
	EXPECT_EQ(g_hook_calls.size(), 1u);

	/* removed again: the register's source is stored */
	pci_aer_set_callbacks(&g_no_hook);
	// g_hook_value is still 0xDEAD0042 here, so a stored 0x0099 shows that the hook was passed
	// over.
	EXPECT_EQ(sim::pci_aer_raise(port, PCI_ERR_ROOT_COR_RCV, 0x0099), 1);
	sim::run_pending();
	got = sim::pci_aer_reports(port);
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(got[1].source, 0x0099u);
	EXPECT_EQ(g_hook_calls.size(), 1u);
}

TEST_F(AerTest, ASleepingCallInTheHookIsReported)
{
	struct pci_dev *port = plug_port();
	pci_aer_set_callbacks(&g_with_hook);
	g_hook_sleeps = true;
	int before = sim::faults().might_sleep;
	EXPECT_EQ(sim::pci_aer_raise(port, PCI_ERR_ROOT_COR_RCV, 1), 1);
	EXPECT_GT(sim::faults().might_sleep, before);
	// Drops the fault provoked on purpose, so it does not carry over into later tests.
	sim::faults_clear();
}

// The store is a ring that keeps one slot empty, because equal indexes mean it holds nothing.
// After 99 raises prod_idx is 99, the next index wraps to 0 and meets cons_idx, and source 99 is
// dropped. The status write comes before that check, so the register is cleared either way.
TEST_F(AerTest, AFullStoreDropsTheSourceButClearsTheStatus)
{
	struct pci_dev *port = plug_port();
	/* nothing is taken out until the deferred handler runs */
	for (uint32_t i = 0; i < 100; i++) {
		EXPECT_EQ(sim::pci_aer_raise(port, PCI_ERR_ROOT_COR_RCV, i), 1);
		EXPECT_EQ(root_status(port), 0u);
	}
	sim::run_pending();
	auto got = sim::pci_aer_reports(port);
	ASSERT_EQ(got.size(), 99u);
	for (uint32_t i = 0; i < got.size(); i++)
		EXPECT_EQ(got[i].source, i);
	/* room again */
	EXPECT_EQ(sim::pci_aer_raise(port, PCI_ERR_ROOT_COR_RCV, 500), 1);
	sim::run_pending();
	got = sim::pci_aer_reports(port);
	ASSERT_EQ(got.size(), 100u);
	// This source goes into the last slot, 99, and wraps prod_idx to 0, so the wrap is covered as
	// well.
	EXPECT_EQ(got.back().source, 500u);
}

TEST_F(AerTest, NoMemoryForTheServiceDataLeavesThePortWithoutReporting)
{
	sim::MemSnapshot snap = sim::mem_snapshot();
	{
		sim::FailAllocScope scope;
		// Aims at the allocation of the driver's own data by its size. aer_probe then returns
		// -ENOMEM before it requests the interrupt or enables reporting.
		sim::fail_alloc_size(sizeof(struct aer_rpc));
		struct pci_dev *port = sim::pci_plug(port_desc(0));
		EXPECT_FALSE(sim::irq_info(kPortIrq).requested);
		EXPECT_TRUE(g_pass_runs.empty());
		EXPECT_EQ(sim::pci_config_get(port, sim::pci_aer_pos(port) + PCI_ERR_ROOT_COMMAND, 4), 0u);
	}
	// The next port uses the same devfn and interrupt, so the first has to go.
	sim::pci_reset();
	/* and a port that worked leaves nothing behind when it goes */
	struct pci_dev *port = plug_port();
	EXPECT_EQ(sim::pci_aer_raise(port, PCI_ERR_ROOT_COR_RCV, 3), 1);
	// Unplugged while the work for the raised error is still pending, so the leak check covers
	// removal with a source in the store.
	sim::pci_unplug(port);
	sim::run_pending();
	EXPECT_TRUE(sim::mem_leaks_since(snap).empty());
}

} // namespace
