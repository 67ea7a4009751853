// One load and unload of kelbe_pci, quorp and pakvo on a plugged ASIC model,
// so that what a first load keeps for good is not counted as a later leak.
// Shared by pakvo's tests and the punt-path benchmark.
#pragma once
#include <sim/kernel.h>
#include <sim/kelbe_asic.h>
#include <sim/kelbe_asic_pkt.h>
#include <sim/pci.h>

namespace pakvo_test {

inline void pakvo_warm_up()
{
	sim::KelbeAsic a;
	sim::KelbeAsicPkt p(a);
	a.plug();
	if (sim::insmod("kelbe_pci") == 0) {
		if (sim::insmod("quorp") == 0) {
			if (sim::insmod("pakvo") == 0)
				sim::rmmod("pakvo");
			sim::rmmod("quorp");
		}
		sim::rmmod("kelbe_pci");
	}
	a.unplug();
	sim::pci_reset();
	sim::log_clear();
}

} // namespace pakvo_test
