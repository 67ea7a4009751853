// /proc/net of the stand-in's network core: /proc/net/dev shows the
// initial namespace through the VFS; a test reads any namespace's.
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/init.h>
#include <linux/fs.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>
#include <linux/seq_file_net.h>
#include <net/net_namespace.h>
#include <sim/net.h>

#include <string>

#include "net_internal.h"

// Shows the device table as text by two routes over the same dev_seq_ops: a proc entry fixed to
// the initial namespace, and proc_net_dev, which runs the iterator by hand for a namespace the
// caller names.
static int dev_seq_open(struct inode *inode, struct file *file)
{
	(void)inode;
	struct seq_net_private *p = (struct seq_net_private *)
		__seq_open_private(file, &dev_seq_ops, sizeof(struct seq_net_private));
	if (!p)
		return -ENOMEM;
	p->net = &init_net;
	return 0;
}

static const struct file_operations dev_seq_fops = {
	.owner = NULL,
	.llseek = seq_lseek,
	.read = seq_read,
	.open = dev_seq_open,
	.release = seq_release_private,
};

static int net_procfs_init(void)
{
	struct proc_dir_entry *dir = proc_mkdir("net", NULL);
	if (!dir || !proc_create("dev", 0444, dir, &dev_seq_fops))
		return -ENOMEM;
	return 0;
}
fs_initcall(net_procfs_init);

namespace sim::net {

std::string proc_net_dev(struct ::net *net)
{
	// Lives on the stack, which is enough because the whole iteration ends before the return.
	struct seq_net_private priv = {net};
	struct seq_file m;
	memset((void *)&m, 0, sizeof(m));
	m.size = 1 << 16;
	m.buf = (char *)kzalloc(m.size, GFP_KERNEL);
	if (!m.buf)
		return "";
	m.op = &dev_seq_ops;
	m.private_data = &priv;
	loff_t pos = 0;
	void *p = m.op->start(&m, &pos);
	while (p) {
		m.op->show(&m, p);
		p = m.op->next(&m, p, &pos);
	}
	// Called even when start returned null, as the seq_file protocol pairs each start with a stop.
	m.op->stop(&m, p);
	// Built from the count, since the buffer's text need not end in a NUL.
	std::string out(m.buf, m.count);
	kfree(m.buf);
	return out;
}

} // namespace sim::net
