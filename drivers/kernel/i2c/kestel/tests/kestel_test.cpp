// kestel: the EEPROM file's geometry and clipping, both addressing forms
// on the bus, write-cycle polling, virtual mode, write_enable, hide,
// failures and the log level.
#include "i2c_client_fixture.h"

#include <linux/errno.h>

#include <cstring>

#include "kestel.h"

namespace {

using sim::I2cRegisterDevice;
using sim::I2cScript;

// Drives the kestel module on a simulated I2C bus and judges it from three sides: what the sysfs
// files return, what the device model holds and which messages went over the bus. SetUp fills both
// parts with patterns; bind then attaches one part, loads the module, creates the client and
// empties the logs, so the first logged message belongs to the test's own access. A test that
// needs another adapter removes the client, unloads the module and removes the controller before
// it binds again.
class KestelTest : public i2cdrv::I2cClientTest {
public:
	/* the 2 KiB part (one address byte) and the 8 KiB part (two) */
	I2cRegisterDevice small{0x50, 2048, 1};
	I2cRegisterDevice big{0x54, 8192, 2};

	void SetUp() override
	{
		I2cClientTest::SetUp();
		// Seven times the offset repeats every 256 bytes, so the page number is added: offset 0
		// holds 0 and offset 256 holds 1. A read from the wrong page therefore shows.
		for (size_t i = 0; i < 2048; i++)
			small.set_reg(i, (u8)(i * 7 + (i >> 8)));
		for (size_t i = 0; i < 8192; i++)
			big.set_reg(i, (u8)(i ^ (i >> 8)));
	}
	/* a client of dev on an adapter of that name and number */
	void bind(I2cRegisterDevice &dev, const std::string &adapter = "MPC adapter", int nr = 3,
		  const std::string &args = "")
	{
		controller(sim::I2C_OPS_CLASSIC, nr, adapter).attach(&dev);
		ASSERT_EQ(0, load("kestel", args)) << sim::dmesg();
		ASSERT_NE(nullptr, new_client("kestel", dev.addr()));
		ASSERT_TRUE(sim::exists(file("eeprom"))) << sim::dmesg();
		ctl->clear_logs();
	}
	std::string bytes_of(const I2cRegisterDevice &dev, size_t off, size_t n)
	{
		std::string s;
		for (size_t i = 0; i < n; i++)
			s.push_back((char)dev.reg(off + i));
		return s;
	}
	/* quick writes (acknowledge polls) on the bus */
	int polls() const
	{
		int n = 0;
		for (const auto &m : ctl->bus_log)
			n += !m.read && m.bytes.empty();
		return n;
	}
};

TEST_F(KestelTest, GeometryFollowsTheAdapterAndClipsReads)
{
	// The rows change one condition at a time: the 256-byte window needs a PCA name, number 11 or
	// 12 and address 0x54, and a row that misses one of these gets 8192. The MPC rows give 2048 at
	// either address.
	struct Case {
		const char *adapter;
		int nr;
		bool at_54;
		size_t size;
	} cases[] = {
		{"MPC adapter", 3, false, 2048},
		{"MPC adapter", 4, true, 2048},
		{"PCA9548 chan 0", 11, true, 256},
		{"PCA9548 chan 1", 12, true, 256},
		{"PCA9548 chan 2", 13, true, 8192},
		{"PCA9548 chan 0", 11, false, 8192},
		{"i2c-1-mux (chan_id 0)", 11, true, 8192},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.adapter) + " " + std::to_string(c.nr));
		// The model has 8192 registers in each row, so a shorter file is the driver's doing. Only
		// the 2048 size takes one address byte; the 256-byte window still uses two.
		I2cRegisterDevice dev(c.at_54 ? 0x54 : 0x50, 8192, c.size == 2048 ? 1 : 2);
		bind(dev, c.adapter, c.nr);
		EXPECT_EQ("", pread_text(file("eeprom"), c.size, 16));
		EXPECT_EQ(1u, pread_text(file("eeprom"), c.size - 1, 16).size());
		/* one call reads at most a page */
		EXPECT_EQ(std::min<size_t>(c.size, 4096), pread_text(file("eeprom"), 0, 8192).size());
		// dev lives for one round, so everything that refers to it goes before the round ends.
		remove_client();
		ASSERT_EQ(0, sim::rmmod("kestel"));
		ctl->remove();
	}
}

TEST_F(KestelTest, OneByteFormSendsTheLowOffsetByteToTheClientOnly)
{
	bind(small);
	/* 100 bytes at 2000 of 2048: 48 */
	EXPECT_EQ(bytes_of(small, 2000 & 0xFF, 48), pread_text(file("eeprom"), 2000, 100));
	ASSERT_FALSE(ctl->bus_log.empty());
	// 2000 is 0x7D0, so the only address byte is 0xD0, that is 208; the data comes from there and
	// not from register 2000.
	EXPECT_EQ((std::vector<u8>{2000 & 0xFF}), ctl->bus_log[0].bytes);

	/* the whole part from 0 after one address set, on its own counter */
	ctl->clear_logs();
	EXPECT_EQ(bytes_of(small, 0, 2048), pread_text(file("eeprom"), 0, 4096));
	EXPECT_EQ(1u, writes().size());
	for (const auto &m : ctl->bus_log)
		EXPECT_EQ(0x50, m.addr);

	/* a write at 300 lands at 0x2C */
	ctl->clear_logs();
	// 300 is 0x12C and the high part is dropped, which leaves 0x2C.
	ASSERT_EQ(1, pwrite_text(file("eeprom"), 300, "\x5A"));
	EXPECT_EQ(0x5A, small.reg(0x2C));
	EXPECT_EQ((std::vector<u8>{0x2C, 0x5A}), writes()[0]);
}

TEST_F(KestelTest, TwoByteFormPutsHighLowThenData)
{
	bind(big, "i2c-1-mux (chan_id 0)", 2);
	ASSERT_EQ(1, pwrite_text(file("eeprom"), 0x1234, "\xAB"));
	EXPECT_EQ((std::vector<u8>{0x12, 0x34, 0xAB}), writes()[0]);
	EXPECT_EQ(0xAB, big.reg(0x1234));

	ctl->clear_logs();
	EXPECT_EQ(bytes_of(big, 0x1230, 8), pread_text(file("eeprom"), 0x1230, 8));
	EXPECT_EQ((std::vector<u8>{0x12, 0x30}), writes()[0]);
	/* one receive-byte per byte */
	EXPECT_EQ(9u, ctl->bus_log.size());

	/* the PCA row is for reads only: a write at 1000 uses the 8 KiB form */
	remove_client();
	ASSERT_EQ(0, sim::rmmod("kestel"));
	ctl->remove();
	bind(big, "PCA9548 chan 3", 11);
	// Offset 1000 is past the 256-byte read window, hence end of file, while the write below
	// reaches the same offset.
	EXPECT_EQ("", pread_text(file("eeprom"), 1000, 1));
	ASSERT_EQ(2, pwrite_text(file("eeprom"), 1000, "hi"));
	// 1000 is 0x03E8. Each data byte travels in a message of its own, so the i goes to 1001
	// separately.
	EXPECT_EQ((std::vector<u8>{0x03, 0xE8, 'h'}), writes()[0]);
	EXPECT_EQ("hi", bytes_of(big, 1000, 2));
}

TEST_F(KestelTest, EachWrittenByteWaitsThenPollsTheWriteCycle)
{
	big.busy_after_write = 4;
	bind(big, "other", 2);
	unsigned long long t0 = sim::now_ns();
	ASSERT_EQ(3, pwrite_text(file("eeprom"), 10, "abc"));
	EXPECT_EQ("abc", bytes_of(big, 10, 3));
	/* four refused polls and the acknowledged one, per byte */
	EXPECT_EQ(15, polls());
	// At least 20 ms per byte plus 10 us for each of the 12 refused polls: 60.12 ms in total.
	EXPECT_GE(sim::now_ns() - t0, 3 * 20000000ull + 3 * 4 * 10000ull);

	/* a part that never comes back */
	big.busy_after_write = 5000;
	ctl->clear_logs();
	sim::log_clear();
	// 5000 refusals outlast the 2500 tries. The timeout comes after x was sent, so x is stored
	// although the call returns an error, and y is not.
	EXPECT_EQ(-ETIMEDOUT, pwrite_text(file("eeprom"), 20, "xy"));
	EXPECT_EQ(2500, polls());
	EXPECT_TRUE(sim::log_contains("): kestel write byte 20 timed out")) << sim::dmesg();
	EXPECT_EQ('x', big.reg(20));
	EXPECT_NE('y', big.reg(21));
}

TEST_F(KestelTest, VirtualModeServesTheBuiltInImageWithoutTheBus)
{
	bind(big, "other", 2, "impl_virtual=1");
	const u8 *img = (const u8 *)sim::module_symbol("kestel", "eeprom_data");
	ASSERT_NE(nullptr, img);
	// A copy is kept because writes change the image in place.
	std::string at_load((const char *)img, KESTEL_VIRTUAL_SIZE);
	EXPECT_EQ(0, at_load.compare(0, 4, "KSTL"));
	EXPECT_EQ(at_load, pread_text(file("eeprom"), 0, 512));
	// Only 12 bytes fit between 500 and 512, so the count is cut to 12; a write that starts past
	// the end returns 0, not an error.
	EXPECT_EQ(12, pwrite_text(file("eeprom"), 500, std::string(20, 'v')));
	EXPECT_EQ(std::string(12, 'v'), pread_text(file("eeprom"), 500, 100));
	EXPECT_EQ("", pread_text(file("eeprom"), 512, 10));
	EXPECT_EQ(0, pwrite_text(file("eeprom"), 600, "z"));
	EXPECT_TRUE(ctl->bus_log.empty());

	/* a fresh load starts from the built-in image again */
	remove_client();
	ASSERT_EQ(0, sim::rmmod("kestel"));
	ASSERT_EQ(0, load("kestel", "impl_virtual=1"));
	ASSERT_NE(nullptr, new_client("kestel", big.addr()));
	EXPECT_EQ(at_load, pread_text(file("eeprom"), 0, 512));
}

TEST_F(KestelTest, WriteEnableIsAFlagThatGatesNothing)
{
	bind(small);
	EXPECT_EQ("0\n", read_text(file("write_enable")));
	struct Case {
		const char *text;
		const char *shown;
	} cases[] = {{"1", "1\n"}, {"yes", "0\n"}, {"10", "1\n"}, {"0", "0\n"}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		EXPECT_EQ((long)strlen(c.text), sim::write_file(file("write_enable"), c.text));
		EXPECT_EQ(c.shown, read_text(file("write_enable")));
		// The characters 1, y, 1 and 0 change from round to round, so from the second round on a
		// dropped write would leave the wrong value in register 7, whatever the flag says.
		ASSERT_EQ(1, pwrite_text(file("eeprom"), 7, std::string(1, c.text[0])));
		EXPECT_EQ((u8)c.text[0], small.reg(7));
	}
}

TEST_F(KestelTest, HideOnlyConcernsDetectionAClientByNameStillBinds)
{
	bind(small, "MPC adapter", 3, "hide=1");
	EXPECT_EQ("1\n", read_text("/sys/module/kestel/parameters/hide"));
	EXPECT_EQ(bytes_of(small, 0, 4), pread_text(file("eeprom"), 0, 4));
	EXPECT_FALSE(sim::exists("/sys/module/kestel/parameters/impl_virtual"));
}

TEST_F(KestelTest, TransferFailuresFailTheAccess)
{
	bind(small, "MPC adapter", 3, "kqx_drv_log_level=2");
	/* the address set is refused: an error, not an empty EEPROM */
	small.nack_reg(0x10, 1);
	// pread_text reports a failure as E and the error number, here E-5, which cannot be mistaken
	// for an empty read.
	EXPECT_EQ("E" + std::to_string(-EIO), pread_text(file("eeprom"), 0x10, 4));
	EXPECT_TRUE(sim::log_contains("kestel_read_dravik (line "));
	EXPECT_TRUE(sim::log_contains("): kestel set word address failed, -5")) << sim::dmesg();

	/* a byte read fails after the address set */
	ctl->script(I2cScript::in_start());
	ctl->script(I2cScript::in_start());
	ctl->script(I2cScript::fail(-ETIMEDOUT));
	EXPECT_EQ("E" + std::to_string(-ETIMEDOUT), pread_text(file("eeprom"), 0, 4));
	EXPECT_TRUE(sim::log_contains("kestel_read_dravik: i2c read returned error (-110)"));

	/* a byte write fails: the bytes before it stay written */
	small.nack_reg(0x07, 1);
	// a and b reach registers 5 and 6, then c is refused at 7. The call returns the error and not
	// the count of 2.
	EXPECT_EQ(-EIO, pwrite_text(file("eeprom"), 5, "abcd"));
	EXPECT_EQ("ab", bytes_of(small, 5, 2));
	EXPECT_NE('c', small.reg(7));
	EXPECT_TRUE(sim::log_contains("): kestel write byte 7 failed, -5")) << sim::dmesg();

	/* a missing part */
	small.present = false;
	EXPECT_EQ("E" + std::to_string(-ENXIO), pread_text(file("eeprom"), 0, 4));
	EXPECT_EQ(-ENXIO, pwrite_text(file("eeprom"), 0, "q"));
}

TEST_F(KestelTest, ProbeFailuresAndMissingFiles)
{
	controller().attach(&small);
	ctl->functionality = I2C_FUNC_I2C;
	ASSERT_EQ(0, load("kestel", "kqx_drv_log_level=2"));
	// new_client returns a client even though the probe fails, so the failure is seen from the
	// missing files and the log. -38 is -ENOSYS.
	ASSERT_NE(nullptr, new_client("kestel", 0x50));
	EXPECT_TRUE(driver_files().empty());
	EXPECT_TRUE(sim::log_contains("): kestel unsupported function"));
	EXPECT_TRUE(sim::log_contains("kestel_probe: rtn = -38"));
	remove_client();

	/* the files are each optional */
	ctl->functionality = I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL;
	sim::log_clear();
	// The injected fault hits one call: the probe goes on without the eeprom file, which is back
	// at the next client.
	sim::vfs_fail("sysfs_create_bin_file", -ENOMEM);
	ASSERT_NE(nullptr, new_client("kestel", 0x50));
	EXPECT_TRUE(sim::log_contains("kestel_probe:")) << sim::dmesg();
	EXPECT_TRUE(sim::log_contains("sysfs_create_bin_file("));
	EXPECT_EQ(std::vector<std::string>{"write_enable"}, driver_files());
	remove_client();
	sim::vfs_fail("device_create_file", -EEXIST);
	ASSERT_NE(nullptr, new_client("kestel", 0x50));
	EXPECT_TRUE(sim::log_contains("device_create_file("));
	EXPECT_EQ(std::vector<std::string>{"eeprom"}, driver_files());
	EXPECT_TRUE(sim::log_contains("kestel_probe: rtn = 0"));
	remove_client();
	EXPECT_TRUE(sim::log_contains("kestel_remove: kestel rtn = 0"));

	/* no memory for the record */
	bool hit = false;
	// How many allocations come before the driver's own is not known here, so the failing one
	// moves on by one each round until the driver's message appears.
	for (unsigned long n = 1; n < 40 && !hit; n++) {
		sim::log_clear();
		sim::fail_alloc_nth(n, sim::ALLOC_KMALLOC);
		struct i2c_client *c = new_client("kestel", 0x50);
		sim::fail_alloc_clear();
		if (c && sim::log_contains("kestel failed to allocate client data memory")) {
			hit = true;
			EXPECT_TRUE(driver_files().empty());
			EXPECT_TRUE(sim::log_contains("kestel_probe: rtn = -12"));
		}
		remove_client();
	}
	EXPECT_TRUE(hit);
}

TEST_F(KestelTest, DebugFileAndLoadFailure)
{
	bind(small);
	EXPECT_EQ("0\n", read_text("/proc/sys/kestel/debug"));
	small.nack_reg(0x00, 1);
	EXPECT_EQ("E" + std::to_string(-EIO), pread_text(file("eeprom"), 0, 1));
	EXPECT_TRUE(sim::log_contains("kestel set word address failed"));
	// At -1 even the error message is suppressed; the error returned to the reader stays the same.
	ASSERT_EQ(2, sim::write_file("/proc/sys/kestel/debug", "-1"));
	sim::log_clear();
	small.nack_reg(0x00, 1);
	EXPECT_EQ("E" + std::to_string(-EIO), pread_text(file("eeprom"), 0, 1));
	EXPECT_EQ("", sim::dmesg());
	remove_client();
	ASSERT_EQ(0, sim::rmmod("kestel"));
	EXPECT_FALSE(sim::exists("/proc/sys/kestel"));

	// With driver registration failing, the debug entry must not stay behind either.
	sim::vfs_fail("driver_register", -ENOMEM);
	EXPECT_EQ(-ENOMEM, load("kestel"));
	EXPECT_TRUE(sim::log_contains("Could not initialize kestel driver, rtn = -12"));
	EXPECT_FALSE(sim::exists("/proc/sys/kestel"));
}

TEST_F(KestelTest, NoFileRemainsAfterUnload)
{
	bind(big, "other", 2);
	EXPECT_EQ((std::vector<std::string>{"eeprom", "write_enable"}), driver_files());
	// The client is left in place, so unloading the driver itself has to remove the files.
	ASSERT_EQ(0, sim::rmmod("kestel"));
	EXPECT_TRUE(driver_files().empty());
}

} // namespace
