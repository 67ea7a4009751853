// The IPv4 settings of the stand-in's network core that hold for all
// namespaces: net.ipv4.ip_nonlocal_bind.
#include <linux/kernel.h>
#include <linux/init.h>
#include <linux/sysctl.h>
#include <net/ip.h>

int sysctl_ip_nonlocal_bind;

static struct ctl_table ipv4_table[] = {
	{
		.procname = "ip_nonlocal_bind",
		.data = &sysctl_ip_nonlocal_bind,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{},
};

static int ipv4_sysctl_init(void)
{
	return register_sysctl("net/ipv4", ipv4_table) ? 0 : -ENOMEM;
}
fs_initcall(ipv4_sysctl_init);
