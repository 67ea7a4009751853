// A whole boot: the kernel log on UART 0 through the polled console, before
// and after the tty side registers; the tty nodes; a process on ttyS1.
#include <gtest/gtest.h>

#include <linux/kernel.h>
#include <linux/fcntl.h>
#include <linux/serial_8250.h>
#include <sim/boot.h>
#include <sim/kernel.h>
#include <sim/of.h>
#include <sim/process.h>
#include <sim/time.h>
#include <sim/uart.h>
#include <sim/user.h>
#include <sim/vfs.h>

namespace {

int boot_result = 1;

class SerialBoot : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		sim::BootConfig cfg;
		cfg.dtb_path = sim::dtb_path("talun");
		cfg.cmdline = "console=ttyS0,9600";
		boot_result = sim::boot(cfg);
	}
};

TEST_F(SerialBoot, TheKernelLogReachesUart0InCrLf)
{
	ASSERT_EQ(boot_result, 0) << sim::dmesg();
	std::string out = sim::uart(0).output();
	size_t welcome = out.find("Welcome to TALUN\r\n");
	ASSERT_NE(welcome, std::string::npos) << out;
	/* every line from there on, each ended by CR LF, in order */
	std::string want;
	bool from = false;
	for (auto &r : sim::log_records()) {
		if (r.text == "Welcome to TALUN")
			from = true;
		if (from && r.level < 7)
			want += r.text + "\r\n";
	}
	EXPECT_EQ(out.substr(welcome), want);
	EXPECT_NE(out.find("Serial: 8250/16550 driver, 4 ports, IRQ sharing enabled\r\n"), std::string::npos);
	EXPECT_NE(out.find("ttyS0 at MMIO 0xffb11c500"), std::string::npos);
	EXPECT_EQ(sim::uart(1).output(), "");
	/* 9600 baud from the command line */
	EXPECT_EQ(sim::uart(0).divisor(), 1953);

	/* after the tty side registered, the console still writes */
	printk(KERN_ERR "late line\n");
	EXPECT_NE(sim::uart(0).output().find("late line\r\n"), std::string::npos);
}

TEST_F(SerialBoot, TtyNodesAndAProcessOnTtyS1)
{
	ASSERT_EQ(boot_result, 0);
	for (const char *n : {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3"})
		EXPECT_TRUE(sim::exists(n)) << n;
	/* the console's port is never handed out; the other one is */
	EXPECT_EQ(uart_get_direct_port("ttyS", 0), nullptr);
	struct uart_port *p = uart_get_direct_port("ttyS", 1);
	ASSERT_EQ(p, &serial8250_ports[1].port);
	EXPECT_EQ(uart_put_direct_port(p), 0);

	sim::uart(1).set_irq(serial8250_ports[1].port.irq);
	struct task_struct *proc = sim::process_create("getty", true);
	sim::ActAs as(proc);
	int fd = sim::sys_open("/dev/ttyS1", O_RDWR | O_NONBLOCK);
	ASSERT_GE(fd, 0);
	uint32_t ubuf = sim::user_alloc("login: ", 7);
	EXPECT_EQ(sim::sys_write(fd, ubuf, 7), 7);
	for (int i = 0; i < 20; i++) {
		sim::advance_ns(1000000);
		sim::run_pending();
	}
	EXPECT_EQ(sim::uart(1).output(), "login: ");
	sim::uart(1).inject("root\n");
	sim::run_pending();
	uint32_t rbuf = sim::user_alloc("\0\0\0\0\0\0\0\0", 8);
	ASSERT_EQ(sim::sys_read(fd, rbuf, 8), 5);
	char got[5];
	ASSERT_TRUE(sim::user_read(rbuf, got, 5));
	EXPECT_EQ(std::string(got, 5), "root\n");
	sim::sys_close(fd);
}

} // namespace
