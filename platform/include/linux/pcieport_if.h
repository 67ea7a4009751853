#pragma once
/* PCI Express port services: each service of a port (advanced error
 * reporting here) is a pcie_device of its own, bound to the service
 * drivers registered for its service and port type. The stand-in makes one
 * AER service device for every added root port that has the AER extended
 * capability, when the port is added, and takes it away with the port. */
#include <linux/types.h>
#include <linux/device.h>

#define PCIE_PORT_SERVICE_PME_SHIFT 0
#define PCIE_PORT_SERVICE_PME (1 << PCIE_PORT_SERVICE_PME_SHIFT)
#define PCIE_PORT_SERVICE_AER_SHIFT 1
#define PCIE_PORT_SERVICE_AER (1 << PCIE_PORT_SERVICE_AER_SHIFT)
#define PCIE_PORT_SERVICE_HP_SHIFT 2
#define PCIE_PORT_SERVICE_HP (1 << PCIE_PORT_SERVICE_HP_SHIFT)

#define PCIE_ANY_PORT (~0)

struct pci_dev;

struct pcie_device {
	int irq;                /* the service's interrupt (the port's) */
	struct pci_dev *port;   /* the root port */
	u32 service;
	void *priv_data;        /* the service driver's data */
	struct device device;
};
#define to_pcie_device(d) container_of(d, struct pcie_device, device)

static inline void set_service_data(struct pcie_device *dev, void *data) { dev->priv_data = data; }
static inline void *get_service_data(struct pcie_device *dev) { return dev->priv_data; }

struct pcie_port_service_driver {
	const char *name;
	int (*probe)(struct pcie_device *dev);
	void (*remove)(struct pcie_device *dev);
	int port_type;          /* PCI_EXP_TYPE_* or PCIE_ANY_PORT */
	u32 service;            /* PCIE_PORT_SERVICE_* */
	struct device_driver driver;
};

#ifdef __cplusplus
extern "C" {
#endif
/* Registers the driver and probes it on every service device of its
 * service and port type that has no driver yet; 0. */
int pcie_port_service_register(struct pcie_port_service_driver *drv);
/* Removes it from every device it is bound to. */
void pcie_port_service_unregister(struct pcie_port_service_driver *drv);
#ifdef __cplusplus
}
#endif
