/* A second source file of the module: it gates through the same level. */
#include <linux/kernel.h>

#include "kqx_log.h"
#include "testmod.h"

void testmod_log_other(void)
{
	KQX_ERR("other error\n");
	KQX_NOTICE("other notice\n");
	KQX_TRACE("other trace\n");
}
