#pragma once
/* Sequential files of /proc/net: each open file shows one namespace. */
#include <linux/seq_file.h>

struct net;

struct seq_net_private {
	struct net *net;
};

static inline struct net *seq_file_net(struct seq_file *seq)
{
	return ((struct seq_net_private *)seq->private_data)->net;
}
