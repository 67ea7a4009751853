// Built-in initcalls and the kernel command line's early parameters.
#include <linux/init.h>
#include <linux/kernel.h>
#include <sim/kernel.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {
struct initcall_entry {
	int level;
	initcall_t fn;
	const char *name;
	size_t order;
};
struct early_entry {
	std::string name;
	int (*fn)(char *);
	int early;
};
std::vector<initcall_entry> &initcalls()
{
	static std::vector<initcall_entry> v;
	return v;
}
std::vector<early_entry> &early_params()
{
	static std::vector<early_entry> v;
	return v;
}
bool initcalls_done;
} // namespace

extern "C" void sim_register_initcall(int level, initcall_t fn, const char *name)
{
	initcalls().push_back({level, fn, name, initcalls().size()});
}

extern "C" void sim_register_early_param(const char *name, int (*fn)(char *), int early)
{
	early_params().push_back({name, fn, early});
}

namespace sim {

int run_initcalls()
{
	if (initcalls_done)
		return 0;
	initcalls_done = true;
	auto v = initcalls();
	std::stable_sort(v.begin(), v.end(), [](auto &a, auto &b) { return a.level < b.level; });
	for (auto &ic : v) {
		int ret = ic.fn();
		if (ret)
			printk(KERN_WARNING "initcall %s returned %d\n", ic.name, ret);
	}
	return 0;
}

/* Every "name=value" or bare "name" word whose name an early parameter or a
 * __setup handler registered: the handler gets the value (the text after the
 * '='). Unknown words are left for the rest of the boot. */
int parse_early_params(const char *cmdline)
{
	std::string line = cmdline ? cmdline : "";
	size_t i = 0;
	while (i < line.size()) {
		while (i < line.size() && line[i] == ' ')
			i++;
		size_t j = i;
		bool quote = false;
		while (j < line.size() && (quote || line[j] != ' ')) {
			if (line[j] == '"')
				quote = !quote;
			j++;
		}
		if (j > i) {
			std::string word = line.substr(i, j - i);
			size_t eq = word.find('=');
			std::string key = eq == std::string::npos ? word : word.substr(0, eq);
			std::string val = eq == std::string::npos ? "" : word.substr(eq + 1);
			for (auto &e : early_params()) {
				std::string n = e.name;
				bool has_eq = !n.empty() && n.back() == '=';
				if (has_eq)
					n.pop_back();
				if (n == key) {
					std::vector<char> buf(val.begin(), val.end());
					buf.push_back('\0');
					e.fn(buf.data());
				}
			}
		}
		i = j;
	}
	return 0;
}

} // namespace sim
