// ravlet's device doors: ioctls of /dev/cpld (the registry's numbers, the
// dispatcher's commands, any word; the argument mapped, in a hole or a
// value; privileged or not), open, close and poll of the virtual-FRU
// nodes, the /dev/cpldpcie ioctl, reads of /dev/tulvane, and mmap of
// /dev/cpld, /dev/cpldpcie, /dev/tulvane and /dev/kelbepci0-3 with any
// length and offset. The board identity is the FPGA model's identity word
// at load: $TALUN_FUZZ_IDENTITY (hex, default 0x0100001E); ./scripts/fuzz
// runs the target once per identity.
#include "fuzz_sim.h"
#include "device_ops.h"

#include <sim/fpga_cpld.h>
#include <sim/irq.h>
#include <sim/kelbe_asic.h>
#include <sim/kernel.h>
#include <sim/process.h>

#include <linux/irqdomain.h>
#include <linux/list.h>

#include "../../drivers/kernel/ravlet/ravlet.h"
#include "../../drivers/kernel/ravlet/ravlet_board.h"
#include "../../drivers/kernel/ravlet/fpga_pcie.h"

#include <cstdlib>

namespace {

sim::CpldFpga *fpga;

int domain_map(struct irq_domain *, unsigned int, irq_hw_number_t) { return 0; }

void init()
{
	/* the board's interrupt controller maps the dying-gasp line */
	static const struct irq_domain_ops ops = { nullptr, domain_map, nullptr, nullptr };
	if (!irq_create_mapping(nullptr, FPGA_DYING_GASP_HWIRQ)) {
		irq_set_default_host(irq_domain_add_linear(nullptr, 32, &ops, nullptr));
		irq_create_mapping(nullptr, FPGA_DYING_GASP_HWIRQ);
	}
	sim::CpldFpga::Options o;
	const char *id = getenv("TALUN_FUZZ_IDENTITY");
	o.identity = id ? (uint32_t)strtoul(id, nullptr, 16) : 0x0100001Eu;
	fpga = new sim::CpldFpga(o);
	if (fpga->plug() != 0)
		fuzz::fail("FPGA model not plugged");
	if (sim::kelbe_asic_board_plug(1) != 0)
		fuzz::fail("ASIC model not plugged");
	if (sim::insmod("hartel") || sim::insmod("ravlet") || sim::insmod("kelbe_pci"))
		fuzz::fail("modules not loaded");
}

/* Events that an input's ioctls queued are taken off again. */
void drain_events()
{
	using CurrentFn = struct cpld_interrupt_event *(*)(void);
	using DequeueFn = void (*)(struct cpld_interrupt_event *);
	static auto cur = sim::module_fn<CurrentFn>("ravlet", "cpld_core_interrupt_current");
	static auto deq = sim::module_fn<DequeueFn>("ravlet", "cpld_core_interrupt_dequeue");
	if (!cur || !deq)
		fuzz::fail("ravlet's event queue functions not found");
	while (struct cpld_interrupt_event *ev = cur())
		deq(ev);
}

/* ioctl words: mostly type 'z' (the registry's 256 numbers with any
 * direction and size, the dispatcher's commands), some any word. */
unsigned command(fuzz::Input &in)
{
	switch (in.pick(4)) {
	case 0:
	case 1: {
		static const unsigned kDir[] = { 0x20000000u, 0x40000000u, 0x80000000u, 0xC0000000u };
		unsigned sizes[] = { 0, 1, 4, 8, 16, 64, 256, in.u16() & 0x1FFFu };
		return kDir[in.pick(4)] | (sizes[in.pick(8)] << 16) | ('z' << 8) | in.u8();
	}
	case 2:
		return (in.u32() & 0xFFFF00FFu) | ('z' << 8);
	default:
		return in.u32();
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::setup_once(init);
	fuzz::Input in(data, size);
	/* mostly privileged: most doors check it first */
	fuzz::run_as_process(
		in,
		[&] {
			fuzz::DeviceOps ops;
			ops.paths = { "/dev/cpld", "/dev/cpld-virtual-cc", "/dev/cpld-virtual-fp",
				      "/dev/cpldpcie", "/dev/tulvane", "/dev/kelbepci0", "/dev/kelbepci1",
				      "/dev/kelbepci2", "/dev/kelbepci3" };
			ops.command = command;
			ops.run(in);
		},
		drain_events);
	return 0;
}
