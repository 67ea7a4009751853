#pragma once
/* Test-side control of the simulated kernel: kernel log, faults, panics,
 * the module loader. C++ (tests and the boot program use it). */
#include <functional>
#include <string>
#include <vector>

struct module;

namespace sim {

/* ---- kernel log (dmesg) ---- */
struct LogRecord {
	unsigned long long seq;
	int level;          /* 0..7; LOGLEVEL_DEFAULT when the message had none */
	std::string text;   /* without the level prefix */
};
std::vector<LogRecord> log_records();
std::string dmesg();                         /* every record, one per line */
bool log_contains(const std::string &needle);
int log_count(const std::string &needle);    /* records containing needle */
void log_clear();
/* Echo every record to stderr as it is logged (also TALUN_LOG_ECHO=1). */
void log_echo(bool on);

/* ---- faults the simulation detects ---- */
struct Faults {
	int might_sleep;    /* sleeping call in atomic context */
	int bugs;           /* BUG() hit */
	int warns;          /* WARN_ON() hit */
};
Faults faults();
void faults_clear();

/* ---- panic ---- */
/* Runs fn; returns true when it ended in panic() or BUG(). The panic
 * notifier chain has run by then. */
bool catch_panic(const std::function<void()> &fn);
std::string last_panic();
int panic_count();

/* ---- module loader (insmod / rmmod) ---- */
/* Loads <dir>/<file> (file may be "ravlet" or "ravlet.ko"; dir is
 * $TALUN_MODULE_DIR). args: "name=value name2=value2". Returns 0 or the
 * negative error (the failed module's init result, -ENOENT for an unknown
 * symbol or parameter, -EEXIST when loaded). */
int insmod(const std::string &file, const std::string &args = "");
int rmmod(const std::string &name);
bool module_loaded(const std::string &name);
std::vector<std::string> modules_loaded();
struct module *find_module(const std::string &name);
/* A module's own symbol, exported or not, for tests that reach inside. */
void *module_symbol(const std::string &module, const std::string &symbol);
template <typename T> T module_fn(const std::string &m, const std::string &s)
{
	return reinterpret_cast<T>(module_symbol(m, s));
}
/* Unloads every module, newest first (end of a test). */
void rmmod_all();
std::string module_dir();

/* ---- boot pieces ---- */
int run_initcalls();                  /* built-in initcalls by level, once */
int parse_early_params(const char *cmdline);

/* ---- input handlers (the SysRq key's, ...) ---- */
bool input_handler_registered(const std::string &name);
void input_handler_forget(const std::string &name);

} // namespace sim
