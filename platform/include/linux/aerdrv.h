#pragma once
/* The platform's AER root-port driver, less its probe and interrupt
 * handler (the image's, drivers/pci/pcie/aer/aerdrv.cpp): the per-port
 * service data with the error-source store and its lock, enabling and
 * disabling a root port's reporting, the deferred handler and removal. */
#include <linux/types.h>
#include <linux/spinlock.h>
#include <linux/workqueue.h>
#include <linux/interrupt.h>
#include <linux/pcieport_if.h>

#define AER_ERROR_SOURCES_MAX 100

/* what a root port reported: its Root Error Status and Error Source */
struct aer_err_source {
	unsigned int status;
	unsigned int id;
};

/* Service data of a root port. The store is a ring: the interrupt handler
 * fills it at prod_idx, the deferred handler empties it from cons_idx,
 * both under e_lock with interrupts off; it holds at most
 * AER_ERROR_SOURCES_MAX - 1 sources. */
struct aer_rpc {
	struct pcie_device *rpd;
	struct work_struct dpc_handler;   /* the deferred handler */
	struct aer_err_source e_sources[AER_ERROR_SOURCES_MAX];
	unsigned short prod_idx;
	unsigned short cons_idx;
	int isr;                          /* the interrupt handler is installed */
	spinlock_t e_lock;
};

#ifdef __cplusplus
extern "C" {
#endif
/* Service data for the port (zeroed store, lock, deferred handler), set as
 * the device's service data; NULL when out of memory. */
struct aer_rpc *aer_alloc_rpc(struct pcie_device *dev);
/* Turns the root port's reporting on: error status registers cleared, the
 * Root Error Command set to correctable, non-fatal and fatal (7). */
void aer_enable_rootport(struct aer_rpc *rpc);
/* The service's remove: reporting off, the interrupt handler freed when
 * installed, the deferred handler finished, the service data freed. */
void aer_remove(struct pcie_device *dev);
/* The platform's AER interrupt handler (the image's). */
irqreturn_t aer_irq(int irq, void *context);
#ifdef __cplusplus
}
#endif
