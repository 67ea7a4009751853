// System call 224: kept in the table, never implemented.
#include <linux/syspage.h>
#include <linux/errno.h>

long sys_msa(void)
{
	return -ENOSYS;
}
