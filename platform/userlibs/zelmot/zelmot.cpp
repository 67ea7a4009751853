// Stand-in of the platform's trace library. Every record is kept in memory
// (module id, level, text) for tests in the same process; when the
// environment names ZELMOT_RECORD_FILE, each record is also appended to
// that file as one line "<module name>\t0x<level>\t<text>" (newlines and
// backslashes in the text escaped), so a test can read the records of a
// process it started.
#include "zelmot.h"
#include "zelmot_sim.h"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The record owns its text. Pointers into that text are handed out by zelmot_sim_record_at, so a
// stored record must not be changed afterwards.
struct Record {
	uint16_t module_id;
	uint32_t level;
	bool backtrace;
	int indent;
	std::string text;
};

// Guards g_records, g_modules and g_echo. The thread_local values below need no lock.
std::mutex g_lock;
std::deque<Record> g_records;           // deque: element addresses stay put
std::vector<std::string> g_modules;     // id = index + 1
bool g_echo;

thread_local uint16_t t_last_module;
thread_local uint32_t t_last_level;
thread_local int t_indent;
// A flag, not a count: nested scopes share it, while t_indent keeps the depth.
thread_local int t_scope_open;

// The caller must hold g_lock. Id 0 or an id beyond the table gives "?".
std::string module_name_locked(uint16_t id)
{
	if (id >= 1 && id <= g_modules.size())
		return g_modules[id - 1];
	return "?";
}

// Stores the record under the lock, then notes it as the thread's last one, and only then tries
// the file, so a file error loses neither.
void emit(uint16_t module_id, uint32_t level, bool backtrace, std::string text)
{
	std::string line;
	{
		std::lock_guard<std::mutex> g(g_lock);
		// Copied while locked, because a registration in another thread may move the strings in
		// g_modules. The copy then becomes the start of the file line.
		line = module_name_locked(module_id);
		g_records.push_back({module_id, level, backtrace, t_indent, text});
		if (g_echo)
			fprintf(stderr, "[%s 0x%x] %s\n", line.c_str(), (unsigned)level, text.c_str());
	}
	t_last_module = module_id;
	t_last_level = level;

	const char *file = getenv("ZELMOT_RECORD_FILE");
	if (!file || !*file)
		return;
	char lvl[16];
	snprintf(lvl, sizeof(lvl), "0x%x", (unsigned)level);
	line += '\t';
	line += lvl;
	line += '\t';
	if (backtrace)
		line += "[backtrace] ";
	// Escaping keeps a multi-line text, such as a backtrace, on one line of the file.
	for (char c : text) {
		if (c == '\n')
			line += "\\n";
		else if (c == '\\')
			line += "\\\\";
		else
			line += c;
	}
	line += '\n';
	// Append mode and a single write per record keep lines from different writers from overwriting
	// each other.
	int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
	if (fd < 0)
		return;
	ssize_t rc = write(fd, line.data(), line.size());
	(void)rc;
	close(fd);
}

} // namespace

extern "C" int zelmot_module_init_fn(const char *name, uint16_t *module_id, uint32_t *control)
{
	if (!name || !module_id || !control)
		return EINVAL;
	std::lock_guard<std::mutex> g(g_lock);
	size_t i = 0;
	while (i < g_modules.size() && g_modules[i] != name)
		i++;
	// An unknown name leaves i at the old size, so with two modules registered the third gets i =
	// 2 and id 3. Id 0 stays free to mean "none".
	if (i == g_modules.size())
		g_modules.emplace_back(name);
	*module_id = (uint16_t)(i + 1);
	*control = 1;
	return 0;
}

extern "C" void zelmot_wrapper(uint16_t module_id, uint32_t level, const char *fmt, ...)
{
	if (!fmt)
		return;
	va_list ap;
	va_start(ap, fmt);
	char *text = nullptr;
	int n = vasprintf(&text, fmt, ap);
	va_end(ap);
	// No record is made here, and the thread's last module and level keep their values.
	if (n < 0)
		return;
	emit(module_id, level, false, text);
	free(text);
}

extern "C" uint16_t zelmot_last_module_id(void)
{
	return t_last_module;
}

extern "C" uint32_t zelmot_last_level(void)
{
	return t_last_level;
}

extern "C" void zelmot_backtrace_wrapper(uint16_t module_id, uint32_t level)
{
	void *frames[32];
	int n = backtrace(frames, 32);
	std::string text = "backtrace:";
	// The result is one allocated block, so a single free releases all names. If it is null, raw
	// addresses are printed instead.
	char **names = backtrace_symbols(frames, n);
	for (int i = 0; i < n; i++) {
		text += "\n  ";
		if (names) {
			text += names[i];
		} else {
			char buf[32];
			snprintf(buf, sizeof(buf), "%p", frames[i]);
			text += buf;
		}
	}
	free(names);
	emit(module_id, level, true, text);
}

extern "C" void zelkin_start_indent(void)
{
	t_indent++;
	t_scope_open = 1;
}

extern "C" int zelkin_once_indent(void)
{
	return t_scope_open;
}

extern "C" void zelkin_end_indent(void)
{
	// An end without a start must not take the depth below zero.
	if (t_indent > 0)
		t_indent--;
	t_scope_open = 0;
}

extern "C" size_t zelmot_sim_record_count(void)
{
	std::lock_guard<std::mutex> g(g_lock);
	return g_records.size();
}

extern "C" int zelmot_sim_record_at(size_t index, struct zelmot_sim_record *out)
{
	std::lock_guard<std::mutex> g(g_lock);
	if (!out || index >= g_records.size())
		return -1;
	const Record &r = g_records[index];
	out->module_id = r.module_id;
	out->level = r.level;
	out->backtrace = r.backtrace;
	out->indent = r.indent;
	out->text = r.text.c_str();
	return 0;
}

extern "C" void zelmot_sim_clear(void)
{
	std::lock_guard<std::mutex> g(g_lock);
	g_records.clear();
}

extern "C" uint16_t zelmot_sim_module_id(const char *name)
{
	std::lock_guard<std::mutex> g(g_lock);
	// A null name stops the loop before the comparison and gives 0.
	for (size_t i = 0; name && i < g_modules.size(); i++)
		if (g_modules[i] == name)
			return (uint16_t)(i + 1);
	return 0;
}

extern "C" void zelmot_sim_echo_stderr(int on)
{
	std::lock_guard<std::mutex> g(g_lock);
	g_echo = on != 0;
}
