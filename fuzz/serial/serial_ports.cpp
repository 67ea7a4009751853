// Serial doors: the tty nodes /dev/ttyS0 to ttyS3 (open, read, write, poll,
// ioctl, as privileged or unprivileged processes), the UARTs' received bytes
// with line errors and their modem lines as hardware input, direct port
// takes and puts, and console writes, interleaved with simulated time.
#include "board.h"
#include "device_ops.h"
#include "fuzz_sim.h"

#include <linux/kernel.h>
#include <linux/serial_8250.h>
#include <sim/kernel.h>
#include <sim/process.h>
#include <sim/time.h>
#include <sim/uart.h>

#include <string>
#include <vector>

namespace {

fuzz::DeviceOps ttys;
std::vector<struct uart_port *> held;

void init()
{
	fuzz::boot_board();
	for (int i = 0; i < 2; i++)
		sim::uart(i).set_irq(serial8250_ports[i].port.irq);
	ttys.paths = {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3"};
	/* a blocking read waits for input that may never come, as a process's would */
	ttys.nonblocking = true;
}

void hardware(fuzz::Input &in)
{
	sim::Uart16550 &u = sim::uart((int)in.pick(2));
	switch (in.pick(6)) {
	case 0: {
		uint8_t err = in.u8() & 0x1E;
		u.inject(in.text(40), err);
		break;
	}
	case 1: u.set_cts(in.flag()); break;
	case 2: u.set_dcd(in.flag()); break;
	case 3: u.set_dsr(in.flag()); break;
	case 4: u.set_ri(in.flag()); break;
	case 5: u.tx_stall(in.flag()); break;
	}
}

void body(fuzz::Input &in)
{
	struct task_struct *p = fuzz::new_process(in.flag(), "getty");
	{
		sim::ActAs as(p);
		unsigned steps = 1 + in.pick(12);
		for (unsigned s = 0; s < steps && !in.empty(); s++) {
			switch (in.pick(5)) {
			case 0:
				ttys.run(in);
				break;
			case 1:
				hardware(in);
				break;
			case 2: {
				struct uart_port *port = uart_get_direct_port(in.flag() ? "ttyS" : "ttyX",
									      (int)(in.u8() % 6) - 1);
				if (port)
					held.push_back(port);
				break;
			}
			case 3:
				if (!held.empty()) {
					uart_put_direct_port(held.back());
					held.pop_back();
				}
				break;
			case 4: {
				std::string line = in.text(120);
				printk(KERN_ERR "%s\n", line.c_str());
				break;
			}
			}
			sim::advance_ns(in.u16() * 1000ull);
			sim::run_pending();
		}
	}
	fuzz::end_process(p);
}

void reset()
{
	for (auto *port : held)
		uart_put_direct_port(port);
	held.clear();
	for (int i = 0; i < 2; i++) {
		sim::uart(i).tx_stall(false);
		sim::uart(i).set_cts(true);
		sim::uart(i).set_dcd(true);
		sim::uart(i).set_dsr(true);
		sim::uart(i).set_ri(false);
	}
	sim::advance_ns(50000000);
	sim::run_pending();
	for (int i = 0; i < 2; i++)
		sim::uart(i).clear_output();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::setup_once(init);
	fuzz::Input in(data, size);
	fuzz::run_input([&] { body(in); }, reset);
	return 0;
}
