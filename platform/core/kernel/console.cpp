// Consoles: registration against the "console=" words of the command line,
// the console initcalls run by console_init(), and printk's output to the
// enabled consoles (with the log so far replayed to a CON_PRINTBUFFER one).
//
// Output goes through a queue: whoever holds the console lock writes what
// is queued, so a printk from a section with interrupts off never waits
// for a console writer that waits for the CPU.
#include <linux/kernel.h>
#include <linux/console.h>
#include <linux/init.h>
#include <linux/string.h>
#include <sim/kernel.h>

#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct preferred {
	std::string name;
	int index;
	std::string options;
};

std::mutex &queue_mu()
{
	static std::mutex m;
	return m;
}
std::recursive_mutex &console_mu()
{
	static std::recursive_mutex m;
	return m;
}
std::deque<std::pair<int, std::string>> &queue()
{
	static std::deque<std::pair<int, std::string>> q;
	return q;
}
std::vector<preferred> &preferred_consoles()
{
	static std::vector<preferred> v;
	return v;
}
std::vector<std::pair<int (*)(void), const char *>> &con_initcalls()
{
	static std::vector<std::pair<int (*)(void), const char *>> v;
	return v;
}
struct console *console_list;
thread_local bool in_console;
int console_loglevel = 7;

void write_one(struct console *c, const std::string &line)
{
	if ((c->flags & CON_ENABLED) && c->write)
		c->write(c, line.data(), (unsigned)line.size());
}

/* Writes what is queued, when this thread gets the console lock. */
void flush()
{
	if (in_console)
		return;
	for (;;) {
		if (!console_mu().try_lock())
			return;
		in_console = true;
		for (;;) {
			std::pair<int, std::string> rec;
			{
				std::lock_guard<std::mutex> g(queue_mu());
				if (queue().empty())
					break;
				rec = std::move(queue().front());
				queue().pop_front();
			}
			if (rec.first >= console_loglevel)
				continue;
			for (struct console *c = console_list; c; c = c->next)
				write_one(c, rec.second);
		}
		in_console = false;
		console_mu().unlock();
		std::lock_guard<std::mutex> g(queue_mu());
		if (queue().empty())
			return;
	}
}

int console_setup(char *str)
{
	preferred p;
	std::string s = str ? str : "";
	size_t comma = s.find(',');
	std::string dev = s.substr(0, comma);
	if (comma != std::string::npos)
		p.options = s.substr(comma + 1);
	size_t d = dev.find_first_of("0123456789");
	p.name = dev.substr(0, d);
	p.index = d == std::string::npos ? 0 : atoi(dev.c_str() + d);
	if (p.name.empty() || p.name.size() >= 16)
		return 1;
	preferred_consoles().push_back(p);
	return 1;
}

} // namespace

__setup("console=", console_setup);

/* Called by the log for every finished line, and after each printk. */
void sim_console_queue(int level, const std::string &text)
{
	if (!console_list)
		return;
	std::lock_guard<std::mutex> g(queue_mu());
	queue().push_back({level, text + "\n"});
}

void sim_console_flush() { flush(); }

extern "C" void register_console(struct console *c)
{
	std::lock_guard<std::recursive_mutex> g(console_mu());
	for (struct console *p = console_list; p; p = p->next)
		if (p == c)
			return;
	bool enable = false;
	if (!preferred_consoles().empty()) {
		for (auto &p : preferred_consoles()) {
			if (p.name != c->name)
				continue;
			if (c->index >= 0 && c->index != p.index)
				continue;
			c->index = (short)p.index;
			std::vector<char> opts(p.options.begin(), p.options.end());
			opts.push_back('\0');
			if (c->setup && c->setup(c, p.options.empty() ? nullptr : opts.data()) != 0)
				break;
			enable = true;
			break;
		}
	} else if (!console_list) {
		if (c->index < 0)
			c->index = 0;
		if (!c->setup || c->setup(c, nullptr) == 0)
			enable = true;
	}
	if (!enable)
		return;
	/* the announcement waits in the queue until the replay (or the flush
	 * below) writes it */
	in_console = true;
	c->flags |= CON_ENABLED | CON_CONSDEV;
	c->next = console_list;
	console_list = c;
	printk(KERN_INFO "console [%s%d] enabled\n", c->name, c->index);
	if (c->flags & CON_PRINTBUFFER) {
		/* the log so far to the new console; the others have had it all
		 * but the queue, written after */
		std::deque<std::pair<int, std::string>> held;
		{
			std::lock_guard<std::mutex> q(queue_mu());
			held.swap(queue());
		}
		for (auto &r : sim::log_records())
			if (r.level < console_loglevel)
				write_one(c, r.text + "\n");
		for (auto &r : held)
			if (r.first < console_loglevel)
				for (struct console *o = console_list; o; o = o->next)
					if (o != c)
						write_one(o, r.second);
	}
	in_console = false;
	flush();
}

extern "C" int unregister_console(struct console *c)
{
	std::lock_guard<std::recursive_mutex> g(console_mu());
	for (struct console **pp = &console_list; *pp; pp = &(*pp)->next) {
		if (*pp == c) {
			*pp = c->next;
			c->next = nullptr;
			c->flags &= ~(CON_ENABLED | CON_CONSDEV);
			return 0;
		}
	}
	return 1;
}

extern "C" void sim_register_console_initcall(int (*fn)(void), const char *name)
{
	con_initcalls().push_back({fn, name});
}

extern "C" void console_init(void)
{
	static bool done;
	if (done)
		return;
	done = true;
	for (auto &ic : con_initcalls()) {
		int ret = ic.first();
		if (ret)
			printk(KERN_WARNING "console initcall %s returned %d\n", ic.second, ret);
	}
}
