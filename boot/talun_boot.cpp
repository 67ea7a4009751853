// The board simulation's main job: boot the simulated TALUN board with its
// device tree and command line, load the modules the platform OS loads, in
// its order, and print the kernel log.
#include <sim/boot.h>
#include <sim/exec.h>
#include <sim/kelbe_asic.h>
#include <sim/kelbe_asic_pkt.h>
#include <sim/net.h>
#include <sim/soc_dma.h>
#include <ravlet_boot_check.h>
#include <cpld_daemon.h>
#include <net/net_namespace.h>
#include <sim/kernel.h>
#include <sim/uart.h>
#include <sim/process.h>
#include <sim/pci.h>
#include <sim/mtd.h>
#include <sim/vfs.h>
#include <linux/phy.h>

#include "i2c_board.h"
#include "punt_demo.h"
#include "board_demo.h"
#include "kelbe_event_demo.h"
#include <sim/kelbe_asic_ebbel.h>
#include "rtc_demo.h"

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

	int loaded = 0, failed = 0;
	/* the board's clock, "rtc0", is there before the kernel starts */
	if (rtc_demo::setup() != 0)
		printf("rtc: the board's clock could not be registered\n");
	int ret = sim::boot(cfg);
	if (ret == 0 && rtc_demo::show(stdout) != 0)
		failed++;
	/* the SoC's I2C controllers and the chips on them, before the drivers */
	if (ret == 0 && i2c_board::setup() != 0)
		failed++;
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

		/* the boot flash with its partitions, as the boot monitor left it */
		if (sim::mtd::add_boot_flash() != 0)
			printf("boot flash: partitions could not be listed\n");

		/* PCIe domain 2: the interface-module slot, empty at boot */
		sim::pci_board_domain2(false);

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
				sim::kelbe_asic_board_attach_ebbel();
			}
			/* the SoC's DMA controller is up before pakvo asks for a channel */
			if (!strcmp(step.module, "pakvo") && !sim::soc_dma_plugged())
				sim::soc_dma_plug();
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

	/* A daemon reads the I2C drivers' files. */
	if (ret == 0 && i2c_board::check(stdout) != 0)
		failed++;

	/* The management port comes up with a full-duplex link: its LED
	 * (bit 0x400 of CPLD register 0x1C, clear = lit) follows. */
	struct net_device *mgmt = nullptr;
	if (ret == 0 && sim::module_loaded("ladmo")) {
		mgmt = sim::net::add_phy_device(&init_net, "eth3", 1, DUPLEX_FULL);
		if (!mgmt) {
			printf("management port: could not be added\n");
			failed++;
		} else if (ravlet_boot::board_fpga()) {
			unsigned int led = ravlet_boot::board_fpga()->reg(0x1C);
			printf("management port eth3 up: CPLD 0x1C = 0x%08x, LED %s\n", led,
			       led & 0x400 ? "off" : "on");
			if (led & 0x400)
				failed++;
		}
	}
	/* the upgrade tool's unlock file */
	if (ret == 0 && sim::module_loaded("quibel_unlock") && !sim::exists("/proc/quibl_unlock")) {
		printf("quibel_unlock: /proc/quibl_unlock is missing\n");
		failed++;
	}

	/* The inter-processor interrupts reach a bound daemon; an interface
	 * module inserted after boot comes and goes through tovrin. */
	if (ret == 0 && (ipc_signal_demo(stdout) != 0 || im_hotplug_demo(stdout) != 0))
		failed++;
	/* The trap logger's dump: the direct window of the board's memory. */
	if (ret == 0 && traps_dump_header(stdout) != 0)
		failed++;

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

	/* The platform daemon drains ASIC 0's event queues. */
	if (ret == 0 && kelbe_event_demo(stdout) != 0)
		failed++;

	/* UART 0 carries the console: the log in CR LF, through the tty side's
	 * registration too */
	std::string uart0 = sim::uart(0).output();
	if (ret == 0 && uart0.find("Welcome to TALUN\r\n") == std::string::npos) {
		printf("console: the kernel log is missing on UART 0\n");
		failed++;
	}
	if (ret == 0 && !sim::exists("/dev/ttyS0")) {
		printf("console: /dev/ttyS0 is missing\n");
		failed++;
	}

	if (!quiet_check) {
		printf("---- UART 0 ----\n%s", uart0.c_str());
		printf("---- kernel log ----\n%s", sim::dmesg().c_str());
		printf("---- %d module(s) loaded, %d failed ----\n", loaded, failed);
	}

	/* Shut down: the modules go in reverse order, as at a reboot. */
	if (eth)
		sim::net::remove_device(eth);
	if (mgmt)
		sim::net::remove_device(mgmt);
	sim::rmmod_all();
	sim::soc_dma_unplug();
	if (!sim::modules_loaded().empty())
		failed++;
	if (i2c_board::teardown(stdout) != 0)
		failed++;
	sim::kelbe_asic_board_detach_ebbel();
	sim::kelbe_asic_board_unplug();
	ravlet_boot::unplug_fpga();
	sim::mtd::remove_partitions();
	if (ret != 0) {
		fprintf(stderr, "boot failed: %s\n", strerror(-ret));
		return 1;
	}
	return failed ? 1 : 0;
}
