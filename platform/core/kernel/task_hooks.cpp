// Hook points of the process paths and the system-call table.
#include <linux/kernel.h>
#include <linux/errno.h>
#include <sim/task_hooks.h>

#include <mutex>

namespace {
// Lets other code attach callbacks to process events and install system-call handlers by number.
// Hooks sit in a linked list and run in registration order; system calls go through a fixed table
// indexed by number. The list pointers and the table need no run-time initialisation, so static
// constructors elsewhere can register before main.
std::mutex hooks_lock;
sim_task_hooks *hooks_head;
// Points at the link to fill next: the head while the list is empty, then the last hook's next
// field.
sim_task_hooks **hooks_tail = &hooks_head;

constexpr int NR_SYSCALLS = 400;
struct {
	sim_syscall_fn fn;
	const char *name;
	bool full;
} syscall_table[NR_SYSCALLS];
} // namespace

extern "C" void sim_register_task_hooks(struct sim_task_hooks *h)
{
	std::lock_guard<std::mutex> g(hooks_lock);
	// Linking a hook twice would overwrite its next pointer and either cut off the hooks behind it
	// or close the list into a loop.
	for (sim_task_hooks *p = hooks_head; p; p = p->next)
		if (p == h)
			return;
	h->next = nullptr;
	*hooks_tail = h;
	hooks_tail = &h->next;
}

#define FOR_EACH_HOOK(h) for (sim_task_hooks *h = hooks_head; h; h = h->next)

extern "C" void sim_hooks_copy_process(struct task_struct *p, unsigned long clone_flags)
{
	FOR_EACH_HOOK(h)
		if (h->copy_process)
			h->copy_process(p, clone_flags);
}

extern "C" void sim_hooks_setup_arg_pages_exit(void)
{
	FOR_EACH_HOOK(h)
		if (h->setup_arg_pages_exit)
			h->setup_arg_pages_exit();
}

extern "C" long sim_hooks_prctl(int option, unsigned long arg2, unsigned long arg3,
				unsigned long arg4, unsigned long arg5, int *handled)
{
	*handled = 0;
	FOR_EACH_HOOK(h) {
		if (!h->prctl)
			continue;
		long ret = h->prctl(option, arg2, arg3, arg4, arg5, handled);
		// The first hook to set *handled decides the result, and later hooks are not asked. A
		// hook's return value is dropped if it leaves the flag at 0.
		if (*handled)
			return ret;
	}
	return -EINVAL;
}

extern "C" void sim_register_syscall(int nr, sim_syscall_fn fn, const char *name)
{
	if (nr < 0 || nr >= NR_SYSCALLS)
		return;
	syscall_table[nr].fn = fn;
	syscall_table[nr].name = name;
	syscall_table[nr].full = false;
}

extern "C" void sim_register_syscall_full(int nr, sim_syscall_fn fn, const char *name)
{
	if (nr < 0 || nr >= NR_SYSCALLS)
		return;
	syscall_table[nr].fn = fn;
	syscall_table[nr].name = name;
	syscall_table[nr].full = true;
}

extern "C" int sim_syscall_full_regs(int nr)
{
	// These three report full registers whatever the table says, even with no handler registered.
	if (nr == 120 || nr == 2 || nr == 189)
		return 1; /* clone, fork, vfork */
	return nr >= 0 && nr < NR_SYSCALLS && syscall_table[nr].full;
}

extern "C" const char *sim_syscall_name(int nr)
{
	if (nr < 0 || nr >= NR_SYSCALLS)
		return nullptr;
	return syscall_table[nr].name;
}

extern "C" long sim_syscall(int nr, unsigned long a1, unsigned long a2, unsigned long a3,
			    unsigned long a4, unsigned long a5, unsigned long a6)
{
	// An empty slot and a number outside the table give the same -ENOSYS.
	if (nr < 0 || nr >= NR_SYSCALLS || !syscall_table[nr].fn)
		return -ENOSYS;
	return syscall_table[nr].fn(a1, a2, a3, a4, a5, a6);
}
