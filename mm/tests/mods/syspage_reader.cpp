// A module that binds the image's system-page and punt-interface exports,
// as the outside punt-interface module and the socket-selection modules do.
#include <linux/module.h>
#include <linux/syspage.h>
#include <linux/errno.h>

static int __init syspage_reader_init(void)
{
	if (quorp_buffer_size != 512 || quorp_platform_profile_p != NULL)
		return -EINVAL;
	if (!syspage_kaddr || syspage_get_be32(&syspage_kaddr->magic) != SYSPAGE_MAGIC)
		return -ENODEV;
	/* the role byte is read through the page's kernel address */
	return syspage_kaddr->sock_role == 0 ? 0 : -EBUSY;
}

static void __exit syspage_reader_exit(void)
{
}

module_init(syspage_reader_init);
module_exit(syspage_reader_exit);
