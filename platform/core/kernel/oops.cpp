// The oops path (a kernel store through a null pointer) under panic_on_oops,
// the SysRq key commands' entry and the input-handler registry.
#include <mutex>
#include <set>
#include <string>

#include <linux/kernel.h>
#include <linux/sched.h>
#include <linux/signal.h>
#include <linux/input.h>
#include <linux/sysrq.h>
#include <sim/kernel.h>

/* panic_on_oops itself sits with the panic path (log.cpp) */

extern "C" void sim_kernel_null_store(void)
{
	printk(KERN_ALERT "Unable to handle kernel paging request for data at address 0x00000000\n");
	printk(KERN_ALERT "Faulting instruction address: 0xc0000000\n");
	printk(KERN_EMERG "Oops: Kernel access of bad area, sig: 11 [#1]\n");
	if (__atomic_load_n(&panic_on_oops, __ATOMIC_SEQ_CST))
		panic("Fatal exception");
	struct task_struct *me = current;
	if (me->sim && me->mm)
		do_exit(SIGSEGV);
}

extern "C" int sysrq_on(void) { return 1; }

extern "C" void __handle_sysrq(int key, bool check_mask)
{
	(void)check_mask;
	printk(KERN_INFO "SysRq : %c\n", key);
}

namespace {
std::mutex input_mu;
std::set<std::string> &handlers()
{
	static auto *s = new std::set<std::string>;
	return *s;
}
} // namespace

extern "C" int input_register_handler(struct input_handler *handler)
{
	std::lock_guard<std::mutex> g(input_mu);
	handlers().insert(handler->name ? handler->name : "");
	return 0;
}

extern "C" void input_unregister_handler(struct input_handler *handler)
{
	std::lock_guard<std::mutex> g(input_mu);
	handlers().erase(handler->name ? handler->name : "");
}

namespace sim {
bool input_handler_registered(const std::string &name)
{
	std::lock_guard<std::mutex> g(input_mu);
	return handlers().count(name) != 0;
}
void input_handler_forget(const std::string &name)
{
	std::lock_guard<std::mutex> g(input_mu);
	handlers().erase(name);
}
} // namespace sim
