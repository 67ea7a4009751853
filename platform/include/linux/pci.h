#pragma once
/* PCI device and bus records, configuration space, resources and the
 * fix-up passes every added device goes through. The driver model
 * (drivers, probe, enable, MSI) is <linux/pci_driver.h>, included below. */
#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/ioport.h>
#include <linux/device.h>
#include <linux/mod_devicetable.h>
#include <linux/pci_regs.h>

/* Configuration space header */
#define PCI_VENDOR_ID 0x00
#define PCI_DEVICE_ID 0x02
#define PCI_COMMAND 0x04
#define PCI_COMMAND_IO 0x1
#define PCI_COMMAND_MEMORY 0x2
#define PCI_COMMAND_MASTER 0x4
#define PCI_STATUS 0x06
#define PCI_CLASS_REVISION 0x08
#define PCI_REVISION_ID 0x08
#define PCI_CLASS_PROG 0x09
#define PCI_CLASS_DEVICE 0x0a
#define PCI_CACHE_LINE_SIZE 0x0c
#define PCI_LATENCY_TIMER 0x0d
#define PCI_HEADER_TYPE 0x0e
#define PCI_HEADER_TYPE_NORMAL 0
#define PCI_HEADER_TYPE_BRIDGE 1
#define PCI_BASE_ADDRESS_0 0x10
#define PCI_BASE_ADDRESS_1 0x14
#define PCI_BASE_ADDRESS_2 0x18
#define PCI_BASE_ADDRESS_3 0x1c
#define PCI_BASE_ADDRESS_4 0x20
#define PCI_BASE_ADDRESS_5 0x24
#define PCI_BASE_ADDRESS_SPACE_IO 0x01
#define PCI_BASE_ADDRESS_MEM_TYPE_64 0x04
#define PCI_BASE_ADDRESS_MEM_PREFETCH 0x08
#define PCI_SUBSYSTEM_VENDOR_ID 0x2c
#define PCI_SUBSYSTEM_ID 0x2e
#define PCI_ROM_ADDRESS 0x30
#define PCI_CAPABILITY_LIST 0x34
#define PCI_INTERRUPT_LINE 0x3c
#define PCI_INTERRUPT_PIN 0x3d
/* Type 1 (bridge) header */
#define PCI_PRIMARY_BUS 0x18
#define PCI_SECONDARY_BUS 0x19
#define PCI_SUBORDINATE_BUS 0x1a
#define PCI_IO_BASE 0x1c
#define PCI_IO_LIMIT 0x1d
#define PCI_MEMORY_BASE 0x20
#define PCI_MEMORY_LIMIT 0x22
#define PCI_PREF_MEMORY_BASE 0x24
#define PCI_PREF_MEMORY_LIMIT 0x26
#define PCI_PREF_BASE_UPPER32 0x28
#define PCI_PREF_LIMIT_UPPER32 0x2c
#define PCI_IO_BASE_UPPER16 0x30
#define PCI_IO_LIMIT_UPPER16 0x32
#define PCI_BRIDGE_CONTROL 0x3e

#define PCIBIOS_SUCCESSFUL 0x00
#define PCIBIOS_DEVICE_NOT_FOUND 0x86
#define PCIBIOS_BAD_REGISTER_NUMBER 0x87

#define PCI_DEVFN(slot, func) ((((slot) & 0x1f) << 3) | ((func) & 0x07))
#define PCI_SLOT(devfn) (((devfn) >> 3) & 0x1f)
#define PCI_FUNC(devfn) ((devfn) & 0x07)

/* Resources of a device: the six BARs, the ROM, the bridge windows. */
#define PCI_STD_RESOURCES 0
#define PCI_STD_RESOURCE_END 5
#define PCI_ROM_RESOURCE 6
#define PCI_BRIDGE_RESOURCES 7
#define PCI_BRIDGE_RESOURCE_NUM 4
#define PCI_NUM_RESOURCES 11
#define DEVICE_COUNT_RESOURCE PCI_NUM_RESOURCES

#define PCI_VENDOR_ID_FREESCALE 0x1957

#define PCI_ANY_ID (~0)

struct pci_dev;
struct pci_bus;
struct pci_driver;

/* Configuration accessors of a bus (the host bridge's). */
struct pci_ops {
	int (*read)(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val);
	int (*write)(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val);
};

struct pci_bus {
	struct list_head node;
	struct pci_bus *parent;
	struct list_head children;
	struct list_head devices;
	struct pci_dev *self;          /* the bridge leading to this bus */
	struct resource *resource[PCI_BRIDGE_RESOURCE_NUM];
	struct pci_ops *ops;
	void *sysdata;                 /* the host controller (domains beyond 0) */
	int domain_nr;
	unsigned char number;
	unsigned char primary;
	unsigned char busn_end;
	char name[48];
};

struct pci_dev {
	struct list_head bus_list;
	struct pci_bus *bus;           /* the bus it sits on; none for a detached record */
	struct pci_bus *subordinate;   /* the bus behind it (bridges) */
	void *sysdata;
	unsigned int devfn;
	unsigned short vendor;
	unsigned short device;
	unsigned short subsystem_vendor;
	unsigned short subsystem_device;
	unsigned int class_;           /* class << 16 | subclass << 8 | prog-if */
	u8 revision;
	u8 hdr_type;
	u8 pcie_cap;
	u8 msi_cap;
	u8 pin;
	struct pci_driver *driver;
	u64 dma_mask;
	int cfg_size;
	unsigned int irq;
	struct resource resource[DEVICE_COUNT_RESOURCE];
	struct device dev;
	unsigned int is_added : 1;
	unsigned int msi_enabled : 1;
	void *sim;                     /* configuration space and state of the simulation */
};

static inline struct pci_dev *to_pci_dev(struct device *d) { return container_of(d, struct pci_dev, dev); }
static inline const char *pci_name(const struct pci_dev *pdev) { return dev_name(&pdev->dev); }
#define pci_resource_start(dev, bar) ((dev)->resource[(bar)].start)
#define pci_resource_end(dev, bar) ((dev)->resource[(bar)].end)
#define pci_resource_flags(dev, bar) ((dev)->resource[(bar)].flags)
#define pci_resource_len(dev, bar) \
	((pci_resource_start((dev), (bar)) == 0 && pci_resource_end((dev), (bar)) == 0) ? 0 : \
	 (pci_resource_end((dev), (bar)) - pci_resource_start((dev), (bar)) + 1))

/* Fix-up passes: every added device is offered to the fix-ups registered
 * for its vendor and device (PCI_ANY_ID matches all) in each pass. */
enum pci_fixup_pass {
	pci_fixup_early,   /* right after the header was read */
	pci_fixup_header,  /* after the BARs were read; ends with the machine's hook */
	pci_fixup_final,   /* before drivers see the device */
	pci_fixup_enable,  /* at pci_enable_device */
	pci_fixup_resume,
	pci_fixup_suspend,
	pci_fixup_resume_early,
	pci_fixup_aer_enable, /* when AER is enabled on a root port */
};

#ifdef __cplusplus
extern "C" {
#endif
int pci_read_config_byte(const struct pci_dev *dev, int where, u8 *val);
int pci_read_config_word(const struct pci_dev *dev, int where, u16 *val);
int pci_read_config_dword(const struct pci_dev *dev, int where, u32 *val);
int pci_write_config_byte(const struct pci_dev *dev, int where, u8 val);
int pci_write_config_word(const struct pci_dev *dev, int where, u16 val);
int pci_write_config_dword(const struct pci_dev *dev, int where, u32 val);
int pci_find_capability(struct pci_dev *dev, int cap);
static inline bool pci_is_pcie(struct pci_dev *dev) { return dev->pcie_cap != 0; }
/* Offset of the extended capability (0x100 and beyond), or 0. */
int pci_find_ext_capability(struct pci_dev *dev, int cap);
/* The PCI Express device/port type (PCI_EXP_TYPE_*); 0 without the capability. */
int pci_pcie_type(const struct pci_dev *dev);

struct pci_dev *pci_dev_get(struct pci_dev *dev);
void pci_dev_put(struct pci_dev *dev);
/* The added device of that vendor and device after `from` (reference
 * taken, the one on `from` dropped), or NULL. */
struct pci_dev *pci_get_device(unsigned int vendor, unsigned int device, struct pci_dev *from);
struct pci_dev *pci_get_slot(struct pci_bus *bus, unsigned int devfn);
struct pci_bus *pci_find_bus(int domain, int busnr);
int pci_domain_nr(struct pci_bus *bus);

/* Configuration cycles to a slot of a bus, whether or not a device was
 * added there: all-ones and PCIBIOS_DEVICE_NOT_FOUND when nothing answers
 * (an empty slot, or the host controller's link is down). */
int pci_bus_read_config_byte(struct pci_bus *bus, unsigned int devfn, int where, u8 *val);
int pci_bus_read_config_word(struct pci_bus *bus, unsigned int devfn, int where, u16 *val);
int pci_bus_read_config_dword(struct pci_bus *bus, unsigned int devfn, int where, u32 *val);
int pci_bus_write_config_byte(struct pci_bus *bus, unsigned int devfn, int where, u8 val);
int pci_bus_write_config_word(struct pci_bus *bus, unsigned int devfn, int where, u16 val);
int pci_bus_write_config_dword(struct pci_bus *bus, unsigned int devfn, int where, u32 val);
/* Adds every device that answers under the bus and was not added yet
 * (fix-ups, sysfs, driver matching); the highest bus number below it. */
unsigned int pci_rescan_bus(struct pci_bus *bus);
/* Unbinds the device's driver and removes it (the card stays in its slot,
 * so a rescan finds it again). */
void pci_stop_and_remove_bus_device(struct pci_dev *dev);

void sim_pci_register_fixup(enum pci_fixup_pass pass, unsigned int vendor, unsigned int device,
			    void (*hook)(struct pci_dev *dev), const char *name);
void pci_fixup_device(enum pci_fixup_pass pass, struct pci_dev *dev);

/* The platform's side of adding a device (used by the driver model): a
 * blank record on bus `bus` (made when new), its fix-up passes (early,
 * header with the machine's pcibios_fixup_resources hook, final) once the
 * identity and BAR fields are filled, and freeing it. */
struct pci_dev *sim_pci_alloc_dev(unsigned int bus, unsigned int devfn);
struct pci_dev *sim_pci_alloc_dev_in(int domain, unsigned int bus, unsigned int devfn);
/* The bus record (made when new). */
struct pci_bus *sim_pci_get_bus(int domain, unsigned int nr);
/* Drops the domain's bus records that no device sits on. */
void sim_pci_forget_domain(int domain);
/* Whether configuration cycles reach the bus (its controller's link). */
bool sim_pci_bus_reachable(const struct pci_bus *bus);
void sim_pci_run_fixups(struct pci_dev *dev);
void sim_pci_free_dev(struct pci_dev *dev);
#ifdef __cplusplus
}
#endif

#define __PCI_FIXUP_REG(pass, vendor, device, hook, n) \
	static void __attribute__((constructor)) __pci_fixup_reg_##hook##_##n(void) \
	{ sim_pci_register_fixup(pass, vendor, device, hook, #hook); }
#define __PCI_FIXUP_REG_N(pass, vendor, device, hook, n) __PCI_FIXUP_REG(pass, vendor, device, hook, n)
#define __DECLARE_PCI_FIXUP(pass, vendor, device, hook, tag) \
	__PCI_FIXUP_REG_N(pass, vendor, device, hook, __COUNTER__)
#define DECLARE_PCI_FIXUP_EARLY(vendor, device, hook) \
	__DECLARE_PCI_FIXUP(pci_fixup_early, vendor, device, hook, early)
#define DECLARE_PCI_FIXUP_HEADER(vendor, device, hook) \
	__DECLARE_PCI_FIXUP(pci_fixup_header, vendor, device, hook, header)
#define DECLARE_PCI_FIXUP_FINAL(vendor, device, hook) \
	__DECLARE_PCI_FIXUP(pci_fixup_final, vendor, device, hook, final)
#define DECLARE_PCI_FIXUP_ENABLE(vendor, device, hook) \
	__DECLARE_PCI_FIXUP(pci_fixup_enable, vendor, device, hook, enable)
#define DECLARE_PCI_FIXUP_RESUME(vendor, device, hook) \
	__DECLARE_PCI_FIXUP(pci_fixup_resume, vendor, device, hook, resume)
#define DECLARE_PCI_FIXUP_AER_ENABLE(vendor, device, hook) \
	__DECLARE_PCI_FIXUP(pci_fixup_aer_enable, vendor, device, hook, aer_enable)

#include <linux/pci_driver.h>
