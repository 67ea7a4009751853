// The board simulation's main job: boot the simulated TALUN board with its
// device tree and command line, load the modules the platform OS loads, in
// its order, and print the kernel log.
#include <sim/boot.h>
#include <sim/exec.h>
#include <sim/kelbe_asic.h>
#include <sim/kelbe_asic_pkt.h>
#include <sim/net.h>
#include <ravlet_boot_check.h>
#include <cpld_daemon.h>
#include <net/net_namespace.h>
#include <sim/kernel.h>
#include <sim/process.h>
#include <sim/vfs.h>

#include "punt_demo.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

/* The platform OS's load order: each module after those it binds. Outside
 * modules (hartel, the changed PCA954x mux driver, quorp, the PMBus core)
 * are our stand-ins. Parameters as the platform OS passes them. */
struct load_step {
	const char *module;
	const char *args;
};
const load_step load_order[] = {
	{"hartel", ""},
	{"ravlet", ""},
	{"pca954x", ""},
	{"pelwick", ""},
	{"kelbe_pci", ""},
	{"quorp", ""},
	{"pakvo", ""},
	{"bcm59121", ""},
	{"ad8158", ""},
	{"kestel", ""},
	{"pmbus", ""},
	{"pmbus_ikv_psu", ""},
	{"pmbus_ikv_fan", ""},
	{"kqx_traps_mod", ""},
	{"lomvar", ""},
	{"tovrin", ""},
	{"ladmo", ""},
	{"quibel_unlock", ""},
	/* an outside module of the platform OS that registers a diverter */
	{"demo_diverter", ""},
};

bool exists(const std::string &p)
{
	struct stat st;
	return stat(p.c_str(), &st) == 0;
}

void usage()
{
	fprintf(stderr,
		"usage: talun_boot [--dtb FILE] [--cmdline TEXT] [--modules DIR] [--quiet-check]\n"
		"Boots the simulated TALUN board and prints its kernel log.\n");
}

} // namespace

int main(int argc, char **argv)
{
	sim::BootConfig cfg;
	cfg.dtb_path = TALUN_DEFAULT_DTB;
	cfg.cmdline = "console=ttyS0,9600 root=/dev/ram rw";
	bool quiet_check = false;
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		if (a == "--dtb" && i + 1 < argc)
			cfg.dtb_path = argv[++i];
		else if (a == "--cmdline" && i + 1 < argc)
			cfg.cmdline = argv[++i];
		else if (a == "--modules" && i + 1 < argc)
			setenv("TALUN_MODULE_DIR", argv[++i], 1);
		else if (a == "--quiet-check")
			quiet_check = true;
		else {
			usage();
			return 2;
		}
	}
	if (!getenv("TALUN_MODULE_DIR"))
		setenv("TALUN_MODULE_DIR", TALUN_DEFAULT_MODULE_DIR, 1);

	int ret = sim::boot(cfg);
	int loaded = 0, failed = 0;
	if (ret == 0) {
		/* A platform daemon claims its task slot of the system page and
		 * reads its entry back through its own mapping of the page. */
		int slot = sim::boot_syspage_daemon("pzrd");
		if (slot <= 0)
			printf("system page: daemon could not claim a slot (%d)\n", slot);

		/* The health monitor reads the OOM record and the drop-cache
		 * count. */
		struct task_struct *mon = sim::process_create("healthmon", true);
		{
			sim::ActAs as(mon);
			printf("---- /proc/oom_stats ----\n%s", sim::cat("/proc/oom_stats").c_str());
			printf("vm.drop_caches_count = %s", sim::cat("/proc/sys/vm/drop_caches_count").c_str());
		}
		sim::process_end(mon);
		sim::process_release(mon);

		for (const auto &step : load_order) {
			std::string file = sim::module_dir() + "/" + step.module + ".ko";
			if (!exists(file))
				continue;
			/* the board controller's FPGA is on PCIe before ravlet loads */
			if (!strcmp(step.module, "ravlet"))
				ravlet_boot::plug_fpga();
			/* the forwarding ASIC sits on PCIe before its driver loads */
			if (!strcmp(step.module, "kelbe_pci")) {
				sim::kelbe_asic_board_plug(1);
				sim::kelbe_asic_board_attach_pkt();
			}
			int r = sim::insmod(step.module, step.args);
			if (r == 0)
				loaded++;
			else
				failed++;
			printf("insmod %s%s%s: %s\n", step.module, *step.args ? " " : "", step.args,
			       r == 0 ? "ok" : strerror(-r));
		}
	}

	/* A platform daemon takes a local and a chassis interrupt through the
	 * board controller's event queue (poll, 216, status, clear, poll
	 * quiet); then the nodes and files are listed and one more event is
	 * read with 216. */
	if (ret == 0 && sim::module_loaded("ravlet") && ravlet_boot::board_fpga()) {
		if (ravlet_boot::cpld_daemon_irq_cycle(*ravlet_boot::board_fpga()) != 0)
			failed++;
		if (ravlet_boot::check(stdout) != 0)
			failed++;
	}

	/* Packets the stack cannot deliver reach the registered diverter. */
	struct net_device *eth = nullptr;
	if (ret == 0 && sim::module_loaded("demo_diverter")) {
		eth = sim::net::add_device(&init_net, "eth0");
		if (eth && sim::net::add_ipv4(eth, "10.0.0.1", 24, "eth0") == 0)
			sim::net::send_demo_traffic(eth);
	}

	/* The forwarding manager serves the punt path: a few packets from the
	 * ASIC to the platform daemon and back. */
	if (ret == 0 && punt_demo(stdout) != 0) {
		printf("punt: the round trip failed\n");
		failed++;
	}

	if (!quiet_check) {
		printf("---- kernel log ----\n%s", sim::dmesg().c_str());
		printf("---- %d module(s) loaded, %d failed ----\n", loaded, failed);
	}

	/* Shut down: the modules go in reverse order, as at a reboot. */
	if (eth)
		sim::net::remove_device(eth);
	sim::rmmod_all();
	if (!sim::modules_loaded().empty())
		failed++;
	sim::kelbe_asic_board_unplug();
	ravlet_boot::unplug_fpga();
	if (ret != 0) {
		fprintf(stderr, "boot failed: %s\n", strerror(-ret));
		return 1;
	}
	return failed ? 1 : 0;
}
