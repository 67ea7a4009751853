// Network namespaces of the stand-in's network core: the creation-ordered
// list, per-namespace initialisation, clean-up of dying namespaces and the
// per-namespace sysctl tables.
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/list.h>
#include <linux/rcupdate.h>
#include <linux/capability.h>
#include <linux/sysctl.h>
#include <net/net_namespace.h>

#include <mutex>
#include <string>
#include <vector>

#include "net_internal.h"

struct net init_net;
LIST_HEAD(net_namespace_list);

namespace {

std::recursive_mutex net_mutex;         /* namespace list and pernet ops */
std::vector<pernet_operations *> pernet_list;
std::vector<net *> dying;               /* count reached zero, not cleaned */

struct sysctl_reg {
	struct net *net;
	std::string path;
	struct ctl_table *table;
	struct ctl_table_header *global;    /* the initial namespace's VFS entry */
};
std::mutex sysctl_lock;
std::vector<sysctl_reg *> sysctl_regs;

void setup_net_common(struct net *net, struct user_namespace *user_ns)
{
	atomic_set(&net->count, 1);
	INIT_LIST_HEAD(&net->list);
	INIT_LIST_HEAD(&net->cleanup_list);
	INIT_LIST_HEAD(&net->dev_base_head);
	net->user_ns = user_ns;
}

/* Runs every init on net; on a failure the exits of those that ran. */
int ops_init_all(struct net *net)
{
	size_t i;
	for (i = 0; i < pernet_list.size(); i++) {
		pernet_operations *ops = pernet_list[i];
		if (ops->init) {
			int err = ops->init(net);
			if (err) {
				while (i-- > 0)
					if (pernet_list[i]->exit)
						pernet_list[i]->exit(net);
				return err;
			}
		}
	}
	return 0;
}

void ops_exit_all(struct net *net)
{
	for (size_t i = pernet_list.size(); i-- > 0;)
		if (pernet_list[i]->exit)
			pernet_list[i]->exit(net);
}

} // namespace

/* The initial namespace exists from the start; per-namespace inits that
 * register later run on it at registration. */
static void __attribute__((constructor)) net_ns_init(void)
{
	setup_net_common(&init_net, &init_user_ns);
	list_add_tail_rcu(&init_net.list, &net_namespace_list);
}

struct net *copy_net_ns(unsigned long flags, struct user_namespace *user_ns, struct net *old_net)
{
	(void)flags;
	(void)old_net;
	might_sleep();
	struct net *net = (struct net *)kzalloc(sizeof(*net), GFP_KERNEL);
	if (!net)
		return (struct net *)ERR_PTR(-ENOMEM);
	setup_net_common(net, user_ns);
	std::lock_guard<std::recursive_mutex> g(net_mutex);
	int err = ops_init_all(net);
	if (err) {
		kfree(net);
		return (struct net *)ERR_PTR(err);
	}
	list_add_tail_rcu(&net->list, &net_namespace_list);
	return net;
}

/* The last user is gone: the namespace stays on the list until its
 * clean-up, as the platform's deferred clean-up does. */
void __put_net(struct net *net)
{
	if (net == &init_net) {
		WARN_ON(1);
		return;
	}
	std::lock_guard<std::recursive_mutex> g(net_mutex);
	dying.push_back(net);
}

int net_cleanup_dying(void)
{
	std::vector<net *> todo;
	{
		std::lock_guard<std::recursive_mutex> g(net_mutex);
		todo.swap(dying);
		for (net *n : todo) {
			net_devices_flush(n);
			ops_exit_all(n);
			net_route_forget_ns(n);
			list_del_rcu(&n->list);
		}
	}
	if (todo.empty())
		return 0;
	synchronize_rcu();
	for (net *n : todo)
		kfree(n);
	return (int)todo.size();
}

int register_pernet_subsys(struct pernet_operations *ops)
{
	std::lock_guard<std::recursive_mutex> g(net_mutex);
	struct net *net;
	for_each_net(net) {
		if (ops->init) {
			int err = ops->init(net);
			if (err) {
				struct net *undo;
				for_each_net(undo) {
					if (undo == net)
						break;
					if (ops->exit)
						ops->exit(undo);
				}
				return err;
			}
		}
	}
	pernet_list.push_back(ops);
	return 0;
}

void unregister_pernet_subsys(struct pernet_operations *ops)
{
	std::lock_guard<std::recursive_mutex> g(net_mutex);
	for (size_t i = 0; i < pernet_list.size(); i++) {
		if (pernet_list[i] == ops) {
			pernet_list.erase(pernet_list.begin() + i);
			struct net *net;
			for_each_net(net)
				if (ops->exit)
					ops->exit(net);
			return;
		}
	}
}

/* Per-namespace sysctl tables. The initial namespace's tables are also
 * reachable through /proc/sys; every namespace's through net_sysctl_find. */
struct ctl_table_header *register_net_sysctl(struct net *net, const char *path, struct ctl_table *table)
{
	sysctl_reg *reg = new sysctl_reg{net, path, table, nullptr};
	if (net == &init_net) {
		reg->global = register_sysctl(path, table);
		if (!reg->global) {
			delete reg;
			return nullptr;
		}
	}
	std::lock_guard<std::mutex> g(sysctl_lock);
	sysctl_regs.push_back(reg);
	return (struct ctl_table_header *)reg;
}

void unregister_net_sysctl_table(struct ctl_table_header *header)
{
	sysctl_reg *reg = (sysctl_reg *)header;
	if (!reg)
		return;
	{
		std::lock_guard<std::mutex> g(sysctl_lock);
		for (size_t i = 0; i < sysctl_regs.size(); i++)
			if (sysctl_regs[i] == reg) {
				sysctl_regs.erase(sysctl_regs.begin() + i);
				break;
			}
	}
	if (reg->global)
		unregister_sysctl_table(reg->global);
	delete reg;
}

struct ctl_table *net_sysctl_find(struct net *net, const char *path, const char *name)
{
	std::lock_guard<std::mutex> g(sysctl_lock);
	for (sysctl_reg *reg : sysctl_regs) {
		if (reg->net != net || reg->path != path)
			continue;
		for (struct ctl_table *t = reg->table; t->procname; t++)
			if (!strcmp(t->procname, name))
				return t;
	}
	return nullptr;
}

struct ctl_table *net_sysctl_table_of(struct ctl_table_header *header)
{
	return header ? ((sysctl_reg *)header)->table : nullptr;
}
