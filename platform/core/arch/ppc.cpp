// The PowerPC machine layer of the platform: machine descriptors and the
// probe, the architecture's start steps, the command line, the early scan
// helpers, the CoreNet board support routines, the early debug console,
// special-purpose registers and machine stops.
#include <linux/kernel.h>
#include <linux/init.h>
#include <linux/memblock.h>
#include <linux/of.h>
#include <linux/of_fdt.h>
#include <linux/start_kernel.h>
#include <asm/corenet_ds.h>
#include <asm/machdep.h>
#include <asm/prom.h>
#include <asm/reg.h>
#include <asm/setup.h>
#include <asm/udbg.h>
#include <sim/fdt.h>
#include <sim/kernel.h>
#include <sim/of.h>
#include <sim/ppc.h>

#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "../lib/word64.h"

struct machdep_calls ppc_md;
struct machdep_calls *machine_id;
char cmd_line[COMMAND_LINE_SIZE];
char boot_command_line[COMMAND_LINE_SIZE];
phys_addr_t memory_limit;
int ppc_swiotlb_enable;

namespace {
std::recursive_mutex ppc_mu;
struct machine_entry {
	struct machdep_calls *md;
	std::string id;
};
std::vector<machine_entry> &machines()
{
	static std::vector<machine_entry> v;
	return v;
}
std::string running_id;
simlib::Word64<> event_seq{ 1 }; /* the next event's number, taken without a lock */
std::vector<sim::PlatformCall> calls;
std::string udbg;
std::map<int, uint32_t> sprs;
std::vector<sim::SprWrite> spr_log;

void record_call(const char *name)
{
	std::lock_guard<std::recursive_mutex> g(ppc_mu);
	calls.push_back({sim::next_event_seq(), name});
}

struct stop_catcher {
	std::jmp_buf jb;
	unsigned long spins;
	unsigned long max_spins;
};
thread_local std::vector<stop_catcher *> stop_catchers;
std::atomic<int> resets;
} // namespace

/* For the platform's other board-support files. */
void sim_record_platform_call(const char *name) { record_call(name); }

/* ---- machine descriptors ---- */

extern "C" void sim_register_machine(struct machdep_calls *md, const char *id)
{
	std::lock_guard<std::recursive_mutex> g(ppc_mu);
	machines().push_back({md, id});
}

extern "C" int sim_machine_is(const char *id)
{
	std::lock_guard<std::recursive_mutex> g(ppc_mu);
	return machine_id && running_id == id;
}

extern "C" int probe_machine(void)
{
	std::lock_guard<std::recursive_mutex> g(ppc_mu);
	machine_id = nullptr;
	running_id.clear();
	for (auto &m : machines()) {
		memcpy(&ppc_md, m.md, sizeof(ppc_md));
		if (ppc_md.probe && ppc_md.probe()) {
			machine_id = m.md;
			running_id = m.id;
			break;
		}
	}
	if (!machine_id) {
		memset(&ppc_md, 0, sizeof(ppc_md));
		printk(KERN_EMERG "No machine description matches this device tree, boot stopped\n");
		return -ENODEV;
	}
	printk(KERN_INFO "Using %s machine description\n", ppc_md.name ? ppc_md.name : running_id.c_str());
	return 0;
}

/* ---- the architecture's start steps ---- */

extern "C" void setup_arch(char **cmdline_p)
{
	*cmdline_p = boot_command_line;
	unflatten_device_tree();
	if (ppc_md.init_early)
		ppc_md.init_early();
	if (ppc_md.setup_arch)
		ppc_md.setup_arch();
	if (ppc_md.progress)
		ppc_md.progress("arch: exit", 0x3eab);
}

extern "C" void init_IRQ(void)
{
	if (ppc_md.init_IRQ)
		ppc_md.init_IRQ();
}

extern "C" void rest_init(void)
{
	sim::run_initcalls();
}

/* ---- command line ---- */

extern "C" void parse_early_param(void)
{
	sim::parse_early_params(boot_command_line);
}

extern "C" unsigned long long memparse(const char *ptr, char **retptr)
{
	char *end;
	unsigned long long ret = simple_strtoull(ptr, &end, 0);
	switch (*end) {
	case 'G':
	case 'g':
		ret <<= 10;
		/* fall through */
	case 'M':
	case 'm':
		ret <<= 10;
		/* fall through */
	case 'K':
	case 'k':
		ret <<= 10;
		end++;
		break;
	default:
		break;
	}
	if (retptr)
		*retptr = end;
	return ret;
}

/* ---- the early scan's architecture helpers ---- */

extern "C" int early_init_dt_scan_memory_ppc(unsigned long node, const char *uname, int depth, void *data)
{
	return early_init_dt_scan_memory(node, uname, depth, data);
}

extern "C" void early_init_dt_add_memory_arch(u64 base, u64 size)
{
	/* a 32-bit kernel without high memory support keeps what it can map */
	if (base >= 0x100000000ull)
		return;
	if (base + size > 0x100000000ull)
		size = 0x100000000ull - base;
	memblock_add(base, size);
}

extern "C" void early_reserve_mem(void)
{
	std::vector<uint8_t> blob = sim::of_blob();
	sim::fdt::View v;
	if (blob.empty() || v.open(blob.data(), blob.size()))
		return;
	for (auto &r : v.reserve_map())
		memblock_reserve(r.first, r.second);
}

/* ---- CoreNet board support ---- */

extern "C" void corenet_ds_init_early(void) { record_call("corenet_ds_init_early"); }

extern "C" void generic_calibrate_decr(void) { record_call("generic_calibrate_decr"); }

extern "C" void e500_idle(void) { record_call("e500_idle"); }

extern "C" void fsl_pcibios_fixup_bus(struct pci_bus *bus)
{
	(void)bus;
	record_call("fsl_pcibios_fixup_bus");
}

extern "C" void fsl_pci_assign_primary(void) { record_call("fsl_pci_assign_primary"); }

extern "C" void swiotlb_detect_4g(void)
{
	record_call("swiotlb_detect_4g");
	if (memblock_end_of_DRAM() - 1 > 0xffffffffull)
		ppc_swiotlb_enable = 1;
}

extern "C" int swiotlb_setup_bus_notifier(void)
{
	record_call("swiotlb_setup_bus_notifier");
	return 0;
}

/* ---- early debug console ---- */

extern "C" void udbg_puts(const char *s)
{
	std::lock_guard<std::recursive_mutex> g(ppc_mu);
	udbg += s ? s : "";
}

extern "C" void udbg_progress(const char *s, unsigned short hex)
{
	(void)hex;
	udbg_puts(s);
	udbg_puts("\n");
}

/* ---- special-purpose registers ---- */

extern "C" unsigned long sim_mfspr(int spr)
{
	std::lock_guard<std::recursive_mutex> g(ppc_mu);
	auto it = sprs.find(spr);
	return it == sprs.end() ? 0 : it->second;
}

extern "C" void sim_mtspr(int spr, unsigned long value)
{
	std::lock_guard<std::recursive_mutex> g(ppc_mu);
	if (spr == 0x150) /* TSR: write one to clear */
		sprs[spr] &= ~(uint32_t)value;
	else
		sprs[spr] = (uint32_t)value;
	spr_log.push_back({spr, (uint32_t)value});
}

/* ---- machine stops ---- */

/* A board reset the board controller started: the core stops at its
 * next busy-wait step (the reset takes the board down under it). */
static std::atomic<bool> reset_pending;

/* Called by busy-wait loops: a pending board reset ends the run there; in
 * a stop loop run by run_until_stop the spin budget ends it too; elsewhere
 * it gives the processor to other threads. */
extern "C" void sim_cpu_relax(void)
{
	if (reset_pending.exchange(false)) {
		if (!stop_catchers.empty())
			std::longjmp(stop_catchers.back()->jb, 1);
		fprintf(stderr, "simulated board reset\n");
		fflush(stderr);
		abort();
	}
	if (!stop_catchers.empty()) {
		stop_catcher *c = stop_catchers.back();
		if (++c->spins >= c->max_spins)
			std::longjmp(c->jb, 2);
		return;
	}
	std::this_thread::yield();
}

/* Called by the board controller's model when it takes the reset key. */
extern "C" void sim_board_reset(void)
{
	resets++;
	printk(KERN_EMERG "board reset\n");
	reset_pending = true;
}

namespace sim {

uint64_t next_event_seq() { return event_seq.fetch_add(1); }

std::string machine_name()
{
	std::lock_guard<std::recursive_mutex> g(ppc_mu);
	return running_id;
}

void machine_reset()
{
	std::lock_guard<std::recursive_mutex> g(ppc_mu);
	machine_id = nullptr;
	running_id.clear();
	memset(&ppc_md, 0, sizeof(ppc_md));
}

std::vector<PlatformCall> platform_calls()
{
	std::lock_guard<std::recursive_mutex> g(ppc_mu);
	return calls;
}

void platform_calls_clear()
{
	std::lock_guard<std::recursive_mutex> g(ppc_mu);
	calls.clear();
}

std::string udbg_text()
{
	std::lock_guard<std::recursive_mutex> g(ppc_mu);
	return udbg;
}

void udbg_clear()
{
	std::lock_guard<std::recursive_mutex> g(ppc_mu);
	udbg.clear();
}

void spr_set(int spr, uint32_t value)
{
	std::lock_guard<std::recursive_mutex> g(ppc_mu);
	sprs[spr] = value;
}

uint32_t spr_get(int spr) { return (uint32_t)sim_mfspr(spr); }

std::vector<SprWrite> spr_writes()
{
	std::lock_guard<std::recursive_mutex> g(ppc_mu);
	return spr_log;
}

void spr_writes_clear()
{
	std::lock_guard<std::recursive_mutex> g(ppc_mu);
	spr_log.clear();
}

MachineStop run_until_stop(const std::function<void()> &fn, unsigned long max_spins)
{
	stop_catcher c;
	reset_pending = false;
	c.spins = 0;
	c.max_spins = max_spins ? max_spins : 1;
	stop_catchers.push_back(&c);
	int why = setjmp(c.jb);
	if (why == 0)
		fn();
	stop_catchers.pop_back();
	if (why == 1)
		return MachineStop::Reset;
	if (why == 2)
		return MachineStop::Spinning;
	return MachineStop::Returned;
}

int board_resets() { return resets; }

} // namespace sim
