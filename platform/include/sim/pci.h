#pragma once
/*
 * Test-side control of the PCI driver model: plug a device model in (the
 * drivers whose id tables match are probed), take it out (the bound
 * driver's remove runs), look at what drivers did with it, make the next
 * enable or MSI set-up fail, and raise a device's MSI.
 * C++ (tests, models and the boot program use it).
 */
#include <cstdint>
#include <string>
#include <vector>

struct pci_dev;
struct pci_driver;
struct pci_controller;

namespace sim {

struct PciBarDesc {
	uint64_t start = 0;
	uint64_t len = 0;      /* 0: the BAR is not implemented */
	bool io = false;       /* an I/O BAR instead of memory */
	bool prefetch = false;
};

struct PciDeviceDesc {
	unsigned domain = 0;       /* PCI domain (the host controller's number) */
	uint16_t vendor = 0;
	uint16_t device = 0;
	uint16_t subvendor = 0;
	uint16_t subdevice = 0;
	uint32_t class_code = 0;   /* 24-bit class, subclass, prog-if */
	uint8_t revision = 0;
	unsigned bus = 0;
	unsigned devfn = 0;
	PciBarDesc bar[6];
	bool msi_capable = true;
	unsigned legacy_irq = 0;   /* dev->irq before MSI (0: none) */
	uint8_t hdr_type = 0;      /* PCI_HEADER_TYPE_BRIDGE for a bridge or root port */
	unsigned secondary_bus = 0; /* a bridge's bus behind it */
	uint8_t pcie_cap = 0;      /* offset of a PCI Express capability (0: none) */
	uint8_t pcie_type = 0;     /* its port type (PCI_EXP_TYPE_ROOT_PORT for a root port) */
	bool aer = false;          /* the AER extended capability at 0x100 (with pcie_cap) */
};

/* Adds the device: its card in the slot, its record and configuration
 * space, the board's PCI fix-ups, its sysfs directory (with the "remove"
 * file), then driver matching. Returns the device (probe's result is in
 * pci_state()). */
struct pci_dev *pci_plug(const PciDeviceDesc &desc);
/* Unbinds (remove) and deletes the device; its card is gone too. */
void pci_unplug(struct pci_dev *dev);
/* Every plugged device. */
std::vector<struct pci_dev *> pci_devices();

/* What drivers did with a device. */
struct PciState {
	const struct pci_driver *driver;  /* bound driver, or none */
	int probe_result;                  /* last probe's result */
	int enable_count;                  /* pci_enable_device minus disable */
	bool master;
	bool msi_enabled;
	unsigned msi_irq;                  /* the MSI's Linux interrupt */
	int regions_requested;
	int iomaps;                        /* pci_iomap minus pci_iounmap */
	void *drvdata;
};
PciState pci_state(struct pci_dev *dev);
/* Path of the device's sysfs directory, "/sys/bus/pci/devices/dddd:bb:dd.f". */
std::string pci_sysfs_dir(struct pci_dev *dev);

/* Failure injection: the next pci_enable_device / pci_enable_msi of any
 * device returns err (a negative errno), and nothing else happens. */
void pci_fail_next_enable(int err);
void pci_fail_next_msi(int err);
/* The next pci_register_driver returns err. */
void pci_fail_next_register(int err);

/* Raises the device's MSI in hard-irq context: the handlers' combined
 * result (0 none handled, 1 handled), or -1 when MSI is not enabled. */
int pci_raise_msi(struct pci_dev *dev);
/* MSIs raised through pci_raise_msi so far. */
int pci_msi_count(struct pci_dev *dev);

/* ---- host controllers, slots and hot plug ----
 * A PCI domain beyond 0 has a host controller record (<asm/pci-bridge.h>)
 * as the system data of its buses first_bus..last_bus. The record stays for
 * the life of the kernel; a second call updates it. */
struct ::pci_controller *pci_add_controller(int domain, unsigned first_bus, unsigned last_bus,
					    uint32_t indirect_type);
/* A card inserted into a slot without being added: configuration cycles
 * reach it (when the controller's link allows) and a rescan of its bus
 * adds it. */
void pci_slot_insert(const PciDeviceDesc &desc);
/* The card is pulled out; a device added from it is unplugged. */
void pci_slot_pull(unsigned domain, unsigned bus, unsigned devfn);
/* Unplugs the domain's devices, forgets its cards, its controller and its
 * bus records (a test that needs the domain absent). */
void pci_forget_domain(int domain);
/* The device added at that address, or none. */
struct pci_dev *pci_find(unsigned domain, unsigned bus, unsigned devfn);

/* The board's PCIe domain 2: the root port 0002:04:00.0 (a PCI Express
 * capability at 0x4C: link control at 0x5C, link control 2 at 0x7C)
 * leading to bus 0002:05, where an interface module sits. Without a module
 * at boot the controller marks its link down (indirect_type bit 0x8).
 * Returns the root port. */
struct pci_dev *pci_board_domain2(bool im_at_boot);
/* The interface module's card for 0002:05:00.0. */
PciDeviceDesc pci_board_im();

/* Drops every device, card and driver binding (between tests). */
void pci_reset();

} // namespace sim
