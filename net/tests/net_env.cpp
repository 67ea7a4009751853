// Test environment of the network tests.
#include "net_env.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <linux/kernel.h>
#include <linux/cred.h>
#include <linux/capability.h>
#include <linux/sysctl.h>
#include <sim/net.h>
#include <sim/process.h>
#include <sim/user.h>

namespace nettest {

Process::Process()
{
	task_ = sim::process_create("nettest", true);
	act_ = task_ ? new sim::ActAs(task_) : nullptr;
	EXPECT_NE(task_, nullptr);
}

Process::~Process()
{
	if (!task_)
		return;
	delete (sim::ActAs *)act_;
	sim::process_end(task_, 0);
	sim::process_release(task_);
}

/* The test's own process keeps its address space; only its capabilities
 * change. */
void become(Priv p)
{
	struct cred *c = prepare_creds();
	ASSERT_NE(c, nullptr);
	c->cap_effective = CAP_EMPTY_SET;
	if (p == Priv::root) {
		c->cap_effective = CAP_FULL_SET;
	} else {
		if (p == Priv::sys_admin)
			cap_raise(c->cap_effective, CAP_SYS_ADMIN);
		if (p == Priv::net_admin)
			cap_raise(c->cap_effective, CAP_NET_ADMIN);
	}
	c->cap_permitted = c->cap_effective;
	commit_creds(c);
}

unsigned long ualloc(size_t len)
{
	uint32_t a = sim::user_map(len ? len : 1);
	EXPECT_NE(a, 0u);
	return a;
}

unsigned long ualloc_partial(size_t len, size_t ok)
{
	const size_t page = 4096;
	size_t span = (ok + page - 1) / page * page + (len + page - 1) / page * page + page;
	uint32_t base = sim::user_map(span);
	EXPECT_NE(base, 0u);
	/* The writable part ends on a page boundary; the rest is a hole. */
	uint32_t hole = base + (ok + page - 1) / page * page;
	EXPECT_EQ(sim::user_unmap(hole, span - (hole - base)), 0);
	return hole - ok;
}

void uwrite(unsigned long addr, const void *src, size_t len)
{
	EXPECT_TRUE(sim::user_write(addr, src, len));
}

void uread(unsigned long addr, void *dst, size_t len)
{
	EXPECT_TRUE(sim::user_read(addr, dst, len));
}

static struct ctl_table *entry(struct net *net, const char *path, const char *name)
{
	struct ctl_table *t = sim::net::ns_sysctl(net, path, name);
	EXPECT_NE(t, nullptr) << path << "/" << name;
	return t;
}

std::string sysctl_read(struct net *net, const char *path, const char *name)
{
	struct ctl_table *t = entry(net, path, name);
	if (!t)
		return "ERR";
	const size_t cap = 64;
	unsigned long buf = ualloc(cap);
	size_t len = cap;
	loff_t pos = 0;
	int err = t->proc_handler(t, 0, (void __user *)buf, &len, &pos);
	if (err)
		return "ERR" + std::to_string(err);
	std::string out(len, '\0');
	uread(buf, out.data(), len);
	return out;
}

int sysctl_write(struct net *net, const char *path, const char *name, const std::string &text)
{
	struct ctl_table *t = entry(net, path, name);
	if (!t)
		return -ENOENT;
	unsigned long buf = ualloc(text.size() + 1);
	uwrite(buf, text.c_str(), text.size() + 1);
	size_t len = text.size();
	loff_t pos = 0;
	return t->proc_handler(t, 1, (void __user *)buf, &len, &pos);
}

std::string proc_net_dev(struct net *net)
{
	return sim::net::proc_net_dev(net);
}

} // namespace nettest

namespace nettest {

/* The stand-in has no user-namespace creation of its own: a namespace
 * owned by another user namespace only needs an owner other than the
 * initial one, so a zeroed object of its own stands for it. */
struct user_namespace *new_user_ns()
{
	void *p = calloc(1, 1024);
	return (struct user_namespace *)p;
}

void put_user_ns(struct user_namespace *ns)
{
	free(ns);
}

} // namespace nettest
