// Test environment of the network tests: the privileges of the process a
// test plays, its user memory and the per-namespace sysctl files.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct net;
struct user_namespace;
struct task_struct;

namespace nettest {

enum class Priv {
	root,           /* CAP_SYS_ADMIN and CAP_NET_ADMIN */
	net_admin,      /* CAP_NET_ADMIN only */
	sys_admin,      /* CAP_SYS_ADMIN only */
	none,
};

/* For its scope the test plays a process of its own (address space,
 * credentials), ended and released at the end of the scope. */
class Process {
public:
	Process();
	~Process();
	Process(const Process &) = delete;
	Process &operator=(const Process &) = delete;

private:
	struct task_struct *task_;
	void *act_;
};

/* The current process gets the given capabilities. */
void become(Priv p);
/* A user namespace owned by the initial one (for namespaces that the
 * initial user namespace does not own). */
struct user_namespace *new_user_ns();
void put_user_ns(struct user_namespace *ns);

/* User memory of the current process. */
unsigned long ualloc(size_t len);
/* A buffer of len bytes of which only the first ok bytes are writable. */
unsigned long ualloc_partial(size_t len, size_t ok);
void uwrite(unsigned long addr, const void *src, size_t len);
void uread(unsigned long addr, void *dst, size_t len);
template <typename T> unsigned long uput(const T &v)
{
	unsigned long a = ualloc(sizeof(T));
	uwrite(a, &v, sizeof(T));
	return a;
}
template <typename T> T uget(unsigned long a)
{
	T v;
	uread(a, &v, sizeof(T));
	return v;
}

/* A per-namespace sysctl file of net as a process reads and writes it:
 * the entry's handler with a user buffer. read returns the text or the
 * negative errno as "ERR<n>"; write returns 0 or the negative errno. */
std::string sysctl_read(struct net *net, const char *path, const char *name);
int sysctl_write(struct net *net, const char *path, const char *name, const std::string &text);

/* /proc/net/dev of net as a process in it reads it. */
std::string proc_net_dev(struct net *net);

} // namespace nettest
