// The per-namespace net.core sysctl table.
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/init.h>
#include <linux/sysctl.h>
#include <linux/capability.h>
#include <net/net_namespace.h>

static int zero = 0;
static int ushort_max = 65535;

static struct ctl_table netns_core_table[] = {
	{
		.procname	= "somaxconn",
		.data		= &init_net.core.sysctl_somaxconn,
		.maxlen		= sizeof(int),
		.mode		= 0644,
		.proc_handler	= proc_dointvec_minmax,
		.extra1		= &zero,
		.extra2		= &ushort_max,
	},
	/* The VRF this namespace stands for; set by the platform. */
	{
		.procname	= "vrfid",
		.data		= &init_net.vrfid,
		.maxlen		= sizeof(int),
		.mode		= 0644,
		.proc_handler	= proc_dointvec_minmax,
		.extra1		= &zero,
		.extra2		= &ushort_max,
	},
	{ }
};

#define SOMAXCONN_DEFAULT 128

static int sysctl_core_net_init(struct net *net)
{
	struct ctl_table *tbl;

	net->core.sysctl_somaxconn = SOMAXCONN_DEFAULT;
	/* VRF ids: 0 for the initial namespace, -1 for a new one until the
	 * platform writes net.core.vrfid. */
	net->vrfid = 0;

	tbl = netns_core_table;
	if (!net_eq(net, &init_net)) {
		net->vrfid = -1;
		tbl = (struct ctl_table *)kmemdup(tbl, sizeof(netns_core_table), GFP_KERNEL);
		if (tbl == NULL)
			goto err_dup;

		tbl[0].data = &net->core.sysctl_somaxconn;
		tbl[1].data = &net->vrfid;

		/* A namespace of another user namespace shows none of them:
		 * the table ends at its first entry. */
		if (net->user_ns != &init_user_ns)
			tbl[0].procname = NULL;
	}

	net->core.sysctl_hdr = register_net_sysctl(net, "net/core", tbl);
	if (net->core.sysctl_hdr == NULL)
		goto err_reg;

	return 0;

err_reg:
	if (tbl != netns_core_table)
		kfree(tbl);
err_dup:
	return -ENOMEM;
}

static void sysctl_core_net_exit(struct net *net)
{
	struct ctl_table *tbl;

	tbl = (struct ctl_table *)net_sysctl_table_of(net->core.sysctl_hdr);
	unregister_net_sysctl_table(net->core.sysctl_hdr);
	if (tbl != netns_core_table)
		kfree(tbl);
}

static struct pernet_operations sysctl_core_ops = {
	.init = sysctl_core_net_init,
	.exit = sysctl_core_net_exit,
};

static int sysctl_core_init(void)
{
	return register_pernet_subsys(&sysctl_core_ops);
}
fs_initcall(sysctl_core_init);
