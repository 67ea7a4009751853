/*
 * The Ebbel event block (MAC learning and Ethernet OAM event queues,
 * cause bit 22). Module start and exit call in here; the queues, their
 * tasklet and threads come with the event-queue work. Until then the
 * block stays as the probe leaves it: cause 22 masked, nothing registered.
 */
#include <linux/kernel.h>

#include "kelbe_pci_internal.h"

void kelbe_ebbel_intr_init(void)
{
}

void kelbe_ebbel_intr_exit(void)
{
}
