/*
 * pakvo: settings of the buffer layer (coalescing and its tuning files).
 * Added here by the coalescing work; set-up and take-down are called from
 * the buffer layer's init and exit.
 */
#define KPKT_SRC "klif_sys"
#include <linux/kernel.h>

#include "kpkt.h"

int vrif_sys_init(void)
{
	return 0;
}

void vrif_sys_exit(void)
{
}
