/*
 * pakvo: the forwarding-manager devices /dev/klif_rx and /dev/klif_tx.
 * Added here by the manager-device work; set-up and take-down are called
 * from the buffer layer's init and exit.
 */
#define KPKT_SRC "klif_dev"
#include <linux/kernel.h>

#include "kpkt.h"

int vrif_dev_init(void)
{
	return 0;
}

void vrif_dev_exit(void)
{
}
