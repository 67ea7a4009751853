#pragma once
// Shared by the I2C device drivers' tests: a controller model named as the
// SoC's ("MPC adapter"), a driver module loaded, a client made by name on
// the controller, the client's sysfs directory, and the checks that the
// module leaves no file and no allocation behind.
#include <gtest/gtest.h>

#include <linux/i2c.h>
#include <linux/string.h>
#include <sim/i2c.h>
#include <sim/kernel.h>
#include <sim/mem.h>
#include <sim/process.h>
#include <sim/time.h>
#include <sim/user.h>
#include <sim/vfs.h>

#include <fcntl.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace i2cdrv {

class I2cClientTest : public ::testing::Test {
public:
	std::unique_ptr<sim::I2cController> ctl;
	struct i2c_client *client = nullptr;
	sim::MemSnapshot snap;
	std::string module;

	void SetUp() override
	{
		/* the I2C bus and the device model's first-use records are made
		 * once per program, not by the code under test */
		static bool warmed;
		if (!warmed) {
			sim::I2cController warm("warm-up");
			warm.add();
			warm.remove();
			warmed = true;
		}
		sim::log_clear();
		snap = sim::mem_snapshot();
	}
	void TearDown() override
	{
		remove_client();
		if (!module.empty() && sim::module_loaded(module)) {
			EXPECT_EQ(0, sim::rmmod(module));
		}
		if (ctl)
			ctl->remove();
		ctl.reset();
		sim::fail_alloc_clear();
		sim::vfs_fail_clear();
		sim::run_pending();
		EXPECT_TRUE(sim::mem_leaks_since(snap).empty())
			<< sim::mem_describe(sim::mem_leaks_since(snap));
	}

	/* The controller, registered as bus nr (ops: which transfer
	 * operations it offers). */
	sim::I2cController &controller(unsigned ops = sim::I2C_OPS_CLASSIC, int nr = 3,
				       const std::string &name = "MPC adapter")
	{
		ctl.reset(new sim::I2cController(name, ops));
		EXPECT_EQ(0, ctl->add(nr));
		return *ctl;
	}
	int load(const std::string &name, const std::string &args = "")
	{
		module = name;
		return sim::insmod(name, args);
	}
	struct i2c_client *new_client(const char *type, u16 addr, void *platform_data = nullptr,
				      unsigned short flags = 0)
	{
		struct i2c_board_info info = {};
		strlcpy(info.type, type, sizeof(info.type));
		info.addr = addr;
		info.flags = flags;
		info.platform_data = platform_data;
		client = i2c_new_device(ctl->adapter(), &info);
		return client;
	}
	void remove_client()
	{
		if (client)
			i2c_unregister_device(client);
		client = nullptr;
	}
	/* /sys/bus/i2c/devices/<bus>-<addr>/ of the client */
	std::string dir() const
	{
		char b[64];
		snprintf(b, sizeof(b), "/sys/bus/i2c/devices/%d-%04x/", client->adapter->nr,
			 client->addr);
		return b;
	}
	std::string file(const std::string &name) const { return dir() + name; }
	/* The client directory's own files besides the I2C core's. */
	std::vector<std::string> driver_files() const
	{
		std::vector<std::string> out;
		for (const std::string &n : sim::list_dir(dir()))
			if (n != "name" && n != "modalias" && n != "driver" && n != "subsystem" &&
			    n != "uevent" && n != "power")
				out.push_back(n);
		return out;
	}
	/* read(2) of a whole file: its text, or the error as "E<errno>" */
	static std::string read_text(const std::string &path)
	{
		std::string s;
		int r = sim::read_file(path, &s);
		return r < 0 ? "E" + std::to_string(r) : s;
	}
	/* One pread(2) of at most count bytes at off: the bytes, or the error
	 * as "E<errno>". */
	static std::string pread_text(const std::string &path, long long off, size_t count)
	{
		int fd = sim::sys_open(path, O_RDONLY);
		if (fd < 0)
			return "E" + std::to_string(fd);
		std::vector<char> zero(count ? count : 1, 0);
		uint32_t ubuf = sim::user_alloc(zero.data(), zero.size());
		long r = sim::sys_pread(fd, ubuf, count, off);
		sim::sys_close(fd);
		if (r < 0)
			return "E" + std::to_string(r);
		std::string out((size_t)r, '\0');
		sim::user_read(ubuf, &out[0], (size_t)r);
		return out;
	}
	/* One pwrite(2) of data at off: its result. */
	static long pwrite_text(const std::string &path, long long off, const std::string &data)
	{
		int fd = sim::sys_open(path, O_WRONLY);
		if (fd < 0)
			return fd;
		uint32_t ubuf = sim::user_alloc(data.data(), data.size() ? data.size() : 1);
		long r = sim::sys_pwrite(fd, ubuf, data.size(), off);
		sim::sys_close(fd);
		return r;
	}
	/* The bus messages written since the last clear_logs, as bytes after
	 * the address (reads are left out). */
	std::vector<std::vector<u8>> writes() const
	{
		std::vector<std::vector<u8>> out;
		for (const auto &m : ctl->bus_log)
			if (!m.read)
				out.push_back(m.bytes);
		return out;
	}
};

} // namespace i2cdrv
