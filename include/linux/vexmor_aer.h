#pragma once
/* The board's hook into the AER root-port driver: one function that sees
 * each Root Error Source value a root port reports, before the port's
 * status is cleared, and may rewrite it; the value it leaves is what the
 * error handler gets. It runs in the AER interrupt handler with interrupts
 * off and the port's error-source lock held, so it must not sleep. */
#include <linux/types.h>

struct pci_dev;

typedef void (*pci_aer_callback_t)(struct pci_dev *port, unsigned int *source);

/* The record the hook is taken from: its first member. */
struct pci_aer_callbacks {
	pci_aer_callback_t callback;
};

#ifdef __cplusplus
extern "C" {
#endif
/* Installs record->callback as the hook (NULL removes it). The image's
 * own: not exported to modules. */
void pci_aer_set_callbacks(struct pci_aer_callbacks *record);
#ifdef __cplusplus
}
#endif
