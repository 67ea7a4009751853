// The PCI driver model and the FPGA/CPLD model.
#include <gtest/gtest.h>

#include <linux/pci.h>
#include <linux/interrupt.h>
#include <linux/io.h>
#include <sim/fpga_cpld.h>
#include <sim/kernel.h>
#include <sim/mmio.h>
#include <sim/pci.h>
#include <sim/time.h>
#include <sim/vfs.h>

#include <string>
#include <vector>

namespace {

// Carries the test's instructions into the driver callbacks and their call log back out. A nonzero
// probe_result makes the probe fail before it touches the device.
struct Recorder {
	std::vector<std::string> calls;
	int probe_result = 0;
	bool take_msi = false;
};
// The callbacks have no parameter for the fixture, so they reach its Recorder through this
// pointer, which must be set whenever the driver can be called.
Recorder *rec;

// Logs before anything can fail, so a rejected probe still shows in calls. Errors are returned
// unchanged and end up in the device's probe_result.
int rec_probe(struct pci_dev *dev, const struct pci_device_id *id)
{
	char buf[64];
	snprintf(buf, sizeof(buf), "probe %04x:%04x row %lu", dev->vendor, dev->device, id->driver_data);
	rec->calls.push_back(buf);
	if (rec->probe_result)
		return rec->probe_result;
	int ret = pci_enable_device(dev);
	if (ret)
		return ret;
	// A refused MSI is not an error here: nothing is logged and the device still binds.
	if (rec->take_msi && pci_enable_msi(dev) == 0)
		rec->calls.push_back("msi " + std::to_string(dev->irq));
	pci_set_master(dev);
	pci_set_drvdata(dev, rec);
	return 0;
}

// Reverses the probe: MSI goes off before the device is disabled, and only if it was on, since the
// probe may have bound without it.
void rec_remove(struct pci_dev *dev)
{
	rec->calls.push_back("remove " + std::string(pci_name(dev)));
	EXPECT_EQ(pci_get_drvdata(dev), rec);
	if (dev->msi_enabled)
		pci_disable_msi(dev);
	pci_disable_device(dev);
}

// driver_data is the row number printed in the log. Row 2 takes any device id of vendor 0x1234 as
// long as the subdevice is 0x0042; the zero row ends the table.
const struct pci_device_id rec_ids[] = {
	{ PCI_DEVICE(0x1E5F, 0x005F), .driver_data = 1 },
	{ .vendor = 0x1234, .device = (__u32)PCI_ANY_ID, .subvendor = (__u32)PCI_ANY_ID,
	  .subdevice = 0x0042, .driver_data = 2 },
	{ 0, },
};

struct pci_driver rec_driver = {
	.name = "recorder",
	.id_table = rec_ids,
	.probe = rec_probe,
	.remove = rec_remove,
};

class PciDriverTest : public ::testing::Test {
protected:
	Recorder r;
	void SetUp() override { rec = &r; }
	// Unregistering can still call rec_remove, which writes through rec, so the pointer is cleared
	// last. This also runs after tests that never registered the driver or have already
	// unregistered it.
	void TearDown() override
	{
		pci_unregister_driver(&rec_driver);
		sim::pci_reset();
		rec = nullptr;
	}
	// Describes slot 1, function 0 with one 4 KiB memory BAR. On the default bus 3 the device is
	// named 0000:03:01.0.
	static sim::PciDeviceDesc device_desc(uint16_t v, uint16_t d, uint16_t subdev = 0, unsigned bus = 3)
	{
		sim::PciDeviceDesc s;
		s.vendor = v;
		s.device = d;
		s.subdevice = subdev;
		s.bus = bus;
		s.devfn = PCI_DEVFN(1, 0);
		s.bar[0].start = 0xA0000000;
		s.bar[0].len = 0x1000;
		return s;
	}
};

TEST_F(PciDriverTest, MatchingProbeOrderAndRemove)
{
	struct pci_dev *early = sim::pci_plug(device_desc(0x1E5F, 0x005F, 0, 3));
	struct pci_dev *other = sim::pci_plug(device_desc(0x1E5F, 0x005E, 0, 4));
	ASSERT_EQ(pci_register_driver(&rec_driver), 0);
	/* a device plugged after registration is probed at once */
	struct pci_dev *late = sim::pci_plug(device_desc(0x1234, 0x9999, 0x0042, 5));
	struct pci_dev *nomatch = sim::pci_plug(device_desc(0x1234, 0x9999, 0x0043, 6));
	// early was probed at registration and late when it was plugged. other misses on its device
	// id, and nomatch on its subdevice, 0x0043 instead of 0x0042.
	EXPECT_EQ(r.calls, (std::vector<std::string>{ "probe 1e5f:005f row 1", "probe 1234:9999 row 2" }));
	EXPECT_EQ(sim::pci_state(early).driver, &rec_driver);
	EXPECT_EQ(early->driver, &rec_driver);
	EXPECT_EQ(sim::pci_state(other).driver, nullptr);
	EXPECT_EQ(sim::pci_state(nomatch).driver, nullptr);
	EXPECT_EQ(sim::pci_state(late).enable_count, 1);
	EXPECT_TRUE(sim::pci_state(late).master);

	r.calls.clear();
	sim::pci_unplug(late);
	EXPECT_EQ(r.calls, (std::vector<std::string>{ "remove 0000:05:01.0" }));
	r.calls.clear();
	pci_unregister_driver(&rec_driver);
	// Only early is still bound, as late had its remove at unplug.
	EXPECT_EQ(r.calls, (std::vector<std::string>{ "remove 0000:03:01.0" }));
	EXPECT_EQ(sim::pci_state(early).enable_count, 0);
	EXPECT_EQ(early->driver, nullptr);
}

TEST_F(PciDriverTest, FailedProbeLeavesTheDeviceUnbound)
{
	r.probe_result = -ENOMEM;
	struct pci_dev *dev = sim::pci_plug(device_desc(0x1E5F, 0x005F));
	ASSERT_EQ(pci_register_driver(&rec_driver), 0);
	EXPECT_EQ(sim::pci_state(dev).probe_result, -ENOMEM);
	EXPECT_EQ(sim::pci_state(dev).driver, nullptr);
	r.calls.clear();
	// Unregistering also lets the next registration probe the same device afresh.
	pci_unregister_driver(&rec_driver);
	EXPECT_TRUE(r.calls.empty()) << "no remove without a bind";

	// This time the failure comes from pci_enable_device inside the probe, so the enable count
	// must stay at zero.
	sim::pci_fail_next_enable(-EIO);
	r.probe_result = 0;
	ASSERT_EQ(pci_register_driver(&rec_driver), 0);
	EXPECT_EQ(sim::pci_state(dev).probe_result, -EIO);
	EXPECT_EQ(sim::pci_state(dev).enable_count, 0);
}

TEST_F(PciDriverTest, MsiGivesAnInterruptAndTakesItBack)
{
	r.take_msi = true;
	sim::PciDeviceDesc s = device_desc(0x1E5F, 0x005F);
	// With no legacy interrupt, dev->irq has nothing to fall back on and must read 0 once MSI is
	// off.
	s.legacy_irq = 0;
	struct pci_dev *dev = sim::pci_plug(s);
	ASSERT_EQ(pci_register_driver(&rec_driver), 0);
	sim::PciState st = sim::pci_state(dev);
	ASSERT_TRUE(st.msi_enabled);
	EXPECT_NE(dev->irq, 0u);
	EXPECT_EQ(dev->irq, st.msi_irq);
	EXPECT_EQ(sim::pci_raise_msi(dev), 0) << "no handler yet";
	pci_unregister_driver(&rec_driver);
	EXPECT_FALSE(sim::pci_state(dev).msi_enabled);
	EXPECT_EQ(dev->irq, 0u);
	// The return value tells the cases apart: 0 with MSI on but no handler, -1 with MSI off.
	EXPECT_EQ(sim::pci_raise_msi(dev), -1);

	// The probe tolerates this failure, so registration succeeds and the device simply has no MSI.
	sim::pci_fail_next_msi(-ENOSPC);
	ASSERT_EQ(pci_register_driver(&rec_driver), 0);
	EXPECT_FALSE(sim::pci_state(dev).msi_enabled);
}

TEST_F(PciDriverTest, DisablingADisabledDeviceWarns)
{
	struct pci_dev *dev = sim::pci_plug(device_desc(0x1E5F, 0x005E));
	ASSERT_EQ(pci_enable_device(dev), 0);
	pci_disable_device(dev);
	EXPECT_EQ(sim::faults().warns, 0);
	// The count is already zero after the first disable, so this one is unbalanced and warns.
	pci_disable_device(dev);
	EXPECT_EQ(sim::faults().warns, 1);
	sim::faults_clear();
}

TEST_F(PciDriverTest, IomapAndSysfsDirectory)
{
	struct pci_dev *dev = sim::pci_plug(device_desc(0x1E5F, 0x005E));
	EXPECT_EQ(pci_resource_len(dev, 0), 0x1000u);
	EXPECT_TRUE(pci_resource_flags(dev, 0) & IORESOURCE_MEM);
	EXPECT_EQ(pci_resource_len(dev, 1), 0u);
	void __iomem *p = pci_iomap(dev, 0, 0x100);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(sim::mmio_cookie_phys(p), 0xA0000000u);
	EXPECT_EQ(sim::pci_state(dev).iomaps, 1);
	// BAR 1 has length 0, so there is nothing to map.
	EXPECT_EQ(pci_iomap(dev, 1, 0), nullptr);
	pci_iounmap(dev, p);
	EXPECT_EQ(sim::pci_state(dev).iomaps, 0);
	EXPECT_EQ(sim::pci_sysfs_dir(dev), "/sys/bus/pci/devices/0000:03:01.0");
	EXPECT_TRUE(sim::exists(sim::pci_sysfs_dir(dev)));
}

/* ---- the FPGA/CPLD model ---- */

irqreturn_t mask_all(int irq, void *dev)
{
	(void)irq;
	// dev is the mapped register window given to request_irq. Causes are at 0x24 and their mask at
	// 0x28, where a set bit blocks the cause.
	u8 __iomem *w = (u8 __iomem *)dev;
	/* one cause at a time: mask the lowest pending local cause */
	u32 s = in_be32(w + 0x24) & ~in_be32(w + 0x28);
	if (!s)
		return IRQ_NONE;
	// s & -s keeps only the lowest set bit: 0xE gives 0x2. The cause itself stays pending in 0x24
	// and is merely masked.
	out_be32(w + 0x28, in_be32(w + 0x28) | (s & -s));
	return IRQ_HANDLED;
}

// Returns the result of pci_enable_msi, so unlike rec_probe it does not bind without an MSI.
int take_msi_probe(struct pci_dev *dev, const struct pci_device_id *)
{
	pci_enable_device(dev);
	return pci_enable_msi(dev);
}
void take_msi_remove(struct pci_dev *dev)
{
	pci_disable_msi(dev);
	pci_disable_device(dev);
}
const struct pci_device_id fpga_ids[] = { { PCI_DEVICE(0x1E5F, 0x005F) }, { 0, } };
struct pci_driver msi_driver = { .name = "msi-taker", .id_table = fpga_ids,
				 .probe = take_msi_probe, .remove = take_msi_remove };

class CpldModelTest : public ::testing::Test {
protected:
	void TearDown() override
	{
		pci_unregister_driver(&msi_driver);
		sim::pci_reset();
	}
};

TEST_F(CpldModelTest, RegisterRulesAndWriteLog)
{
	sim::CpldFpga m;
	ASSERT_EQ(m.plug(), 0);
	u8 __iomem *w = (u8 __iomem *)ioremap(sim::CpldFpga::kDefaultBar0, 0x80000);
	ASSERT_NE(w, nullptr);
	EXPECT_EQ(in_be32(w + 0x80), 0x0100001Eu) << "identity word";
	/* read-only */
	out_be32(w + 0x80, 0);
	EXPECT_EQ(m.reg(0x80), 0x0100001Eu);
	/* write 1 to clear */
	m.set_reg(0x24, 0x00100041);
	// Only the bit written as 1 clears: 0x00100041 becomes 0x41.
	out_be32(w + 0x24, 0x00100000);
	EXPECT_EQ(m.reg(0x24), 0x41u);
	/* TOLV: causes clear, peer's state stays, own state written */
	m.set_reg(0x3C, 0x40130021);
	// From 0x40130021, the written bit 0 clears and bits 24 and 25 become set. Bit 5 was not
	// written and stays, as do 0x40000000 and 0x00130000, giving 0x43130020.
	out_be32(w + 0x3C, 0x03000001);
	EXPECT_EQ(m.reg(0x3C), 0x43130020u);
	/* plain registers, and the FPGA's little-endian view of them */
	iowrite32(0x11223344, w + 0x4);
	// iowrite32 sends 44 33 22 11, so the little-endian view gives the original value and the
	// big-endian one the reverse.
	EXPECT_EQ(m.word_le(0x4), 0x11223344u);
	EXPECT_EQ(m.reg(0x4), 0x44332211u);
	auto log = m.writes();
	// The four accessor writes are logged, including the one the read-only register ignored; the
	// set_reg calls are not.
	ASSERT_EQ(log.size(), 4u);
	EXPECT_EQ(log[1].off, 0x24u);
	EXPECT_EQ(log[1].value, 0x00100000u);
	EXPECT_LT(log[0].seq, log[3].seq);
	iounmap(w);
}

TEST_F(CpldModelTest, MsiWhilePendingAgainAfterTheHandlerAndOnUnmask)
{
	sim::CpldFpga m;
	ASSERT_EQ(m.plug(), 0);
	ASSERT_EQ(pci_register_driver(&msi_driver), 0);
	u8 __iomem *w = (u8 __iomem *)ioremap(sim::CpldFpga::kDefaultBar0, 0x80000);
	ASSERT_EQ(request_irq(m.pdev()->irq, mask_all, 0, "t", w), 0);

	EXPECT_EQ(m.raise_local(0x1), 0) << "masked at reset";
	// Unmasks the low four causes. Bit 0 is already pending, so one MSI comes at once and the
	// handler masks that bit again.
	out_be32(w + 0x28, 0xFFFFFFF0);
	/* opening the mask raised it; the handler masks one cause a run, so
	 * the MSI comes four times */
	EXPECT_EQ(m.msi_count(), 1);
	m.set_reg(0x28, 0xFFFFFFF0);
	// Bit 0 was masked but never cleared, so adding 0xE makes four pending causes. The mask goes
	// from F0 through F1, F3 and F7 to FF in its low byte, one MSI for each step.
	EXPECT_EQ(m.raise_local(0xE), 4);
	EXPECT_EQ(m.reg(0x28), 0xFFFFFFFFu);
	EXPECT_FALSE(m.cause_pending());

	/* chassis causes count too */
	m.set_reg(0x1648, 0);
	m.set_reg(0x1644, 0);
	// The handler reads through w, so it is freed before the window is unmapped, and before the
	// unplug while pdev()->irq still holds the MSI number.
	free_irq(m.pdev()->irq, w);
	iounmap(w);
	m.unplug();
	EXPECT_EQ(m.raise_chassis(0x1), 0) << "unplugged: no MSI";
}

} // namespace
