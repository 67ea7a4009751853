/*
 * Boots the simulated kernel, then loads the board's modules one by one, plugging the hardware
 * models a module needs just before it goes in. boot_board chains the three steps by passing
 * plug_models_for as the hook of load_modules. The kernel must be up before any module is loaded,
 * and a failed boot ends the process.
 */
#include "board.h"
#include "fuzz_sim.h"

#include <sim/boot.h>
#include <sim/fpga_cpld.h>
#include <sim/kelbe_asic.h>
#include <sim/kelbe_asic_pkt.h>
#include <sim/kernel.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace fuzz {

void boot_kernel()
{
	sim::BootConfig cfg;
#ifdef TALUN_FUZZ_DTB
	cfg.dtb_path = TALUN_FUZZ_DTB;
#endif
	cfg.cmdline = "console=ttyS0,9600 root=/dev/ram rw";
	if (sim::boot(cfg) != 0)
		fail("the board did not boot");
}

void load_modules(std::initializer_list<const char *> order,
		  const std::function<void(const std::string &)> &before)
{
	for (const char *m : order) {
		struct stat st;
		// A module without a .ko file is skipped along with its hook, so no model is plugged for
		// it.
		if (::stat((sim::module_dir() + "/" + m + ".ko").c_str(), &st) != 0)
			continue;
		before(m);
		sim::insmod(m);
	}
}

void plug_models_for(const std::string &module)
{
	if (module == "ravlet") {
		// Static, so the model outlives this call and is still there when the module is loaded and
		// used.
		static sim::CpldFpga fpga;
		fpga.plug();
	}
	if (module == "kelbe_pci") {
		sim::kelbe_asic_board_plug(1);
		sim::kelbe_asic_board_attach_pkt();
	}
}

void boot_board()
{
	boot_kernel();
	load_modules({ "hartel", "ravlet", "pca954x", "pelwick", "kelbe_pci", "quorp", "pakvo",
		       "bcm59121", "ad8158", "kestel", "pmbus", "pmbus_ikv_psu", "pmbus_ikv_fan",
		       "kqx_traps_mod", "lomvar", "tovrin", "ladmo", "quibel_unlock", "demo_diverter" },
		     plug_models_for);
}

} // namespace fuzz
