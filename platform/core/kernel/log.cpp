// Kernel log ring, printk, panic, BUG/WARN and fault counters.
#include <linux/kernel.h>
#include <linux/notifier.h>
#include <sim/kernel.h>

#include <csetjmp>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

// Printed text is split into lines, which go to a bounded in-memory ring and to the console queue,
// and fatal errors leave kernel code by a longjmp. log_text does the splitting under log_mu, and
// vprintk flushes the console once that guard is gone. panic and __sim_bug log first; end_kernel
// then stores the message and jumps to the innermost catch_panic of the same thread, or aborts
// when there is none. The ring, the open line, the fault counters and the panic record share
// log_mu.
void sim_console_queue(int level, const std::string &text);
void sim_console_flush();

namespace {
std::recursive_mutex log_mu;
std::deque<sim::LogRecord> ring;
constexpr size_t RING_MAX = 20000;
// log_clear leaves this alone, so sequence numbers keep rising across a clear.
unsigned long long next_seq;
bool echo = getenv("TALUN_LOG_ECHO") != nullptr;
std::string partial; /* a line not yet ended by '\n' */
int partial_level = LOGLEVEL_DEFAULT;
sim::Faults fault_counts;

// Innermost catcher last. Per thread, because a longjmp may only go to a frame on its own stack.
thread_local std::vector<std::jmp_buf *> panic_catchers;
std::string panic_msg;
int panics;

// The caller holds log_mu. Once the ring is full, each new record pushes out the oldest.
void push_record(int level, const std::string &text)
{
	sim::LogRecord r{next_seq++, level, text};
	if (echo)
		fprintf(stderr, "<%d>[%6llu] %s\n", level, r.seq, text.c_str());
	sim_console_queue(level, text);
	ring.push_back(std::move(r));
	if (ring.size() > RING_MAX)
		ring.pop_front();
}

void log_text(const char *buf)
{
	std::lock_guard<std::recursive_mutex> g(log_mu);
	const char *p = buf;
	// -1 is no prefix and -2 a continuation; both fail the "level >= 0" tests below, so either one
	// extends an open line.
	int level = -1;
	/* any number of level prefixes; the last one counts */
	while (p[0] == '\001' && p[1]) {
		if (p[1] >= '0' && p[1] <= '7')
			level = p[1] - '0';
		else if (p[1] == 'c')
			level = -2; /* continuation */
		p += 2;
	}
	// "abc" followed by "def\n" makes one record, "abcdef". If the second text carries level 3,
	// "abc" is closed at its own level and "def" becomes a record at level 3.
	if (partial.empty())
		partial_level = level >= 0 ? level : LOGLEVEL_DEFAULT;
	else if (level >= 0) {
		/* a new leveled message ends the open line */
		push_record(partial_level, partial);
		partial.clear();
		partial_level = level;
	}
	for (; *p; p++) {
		if (*p == '\n') {
			push_record(partial_level, partial);
			partial.clear();
			// The prefix covers the first line only: level 3 with "a\nb\n" logs "a" at 3 and "b"
			// at the default level.
			partial_level = LOGLEVEL_DEFAULT;
		} else {
			partial.push_back(*p);
		}
	}
}
} // namespace

extern "C" int vprintk(const char *fmt, va_list args)
{
	char buf[1024];
	int n = vsnprintf(buf, sizeof(buf), fmt, args);
	log_text(buf);
	sim_console_flush();
	return n;
}

extern "C" int printk(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vprintk(fmt, ap);
	va_end(ap);
	return n;
}

extern "C" int printk_ratelimit(void) { return 1; }
extern "C" void dump_stack(void) { printk("Call Trace: (simulated)\n"); }

int panic_timeout;
int panic_on_oops;
int oops_in_progress;
ATOMIC_NOTIFIER_HEAD(panic_notifier_list);

/* Leaves the kernel code for the test's catcher. No object with a
 * destructor may live in this frame when it jumps. */
static void end_kernel(const char *prefix, const char *text) __attribute__((noreturn));
static void end_kernel(const char *prefix, const char *text)
{
	{
		// This scope must close before the longjmp: the jump runs no destructors, so a guard still
		// alive would leave log_mu locked.
		std::lock_guard<std::recursive_mutex> g(log_mu);
		panic_msg = prefix;
		panic_msg += text;
		panics++;
	}
	if (!panic_catchers.empty())
		std::longjmp(*panic_catchers.back(), 1);
	fprintf(stderr, "simulated kernel ended: %s%s\n", prefix, text);
	fflush(stderr);
	abort();
}

extern "C" void panic(const char *fmt, ...)
{
	char buf[512];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	printk(KERN_EMERG "Kernel panic - not syncing: %s\n", buf);
	static thread_local bool in_panic;
	if (!in_panic) {
		in_panic = true;
		atomic_notifier_call_chain(&panic_notifier_list, 0, buf);
		in_panic = false;
	}
	end_kernel("panic: ", buf);
}

extern "C" void __sim_bug(const char *file, int line)
{
	printk(KERN_EMERG "kernel BUG at %s:%d!\n", file, line);
	{
		std::lock_guard<std::recursive_mutex> g(log_mu);
		fault_counts.bugs++;
	}
	// A plain array, since end_kernel may jump out of this frame.
	char where[300];
	snprintf(where, sizeof(where), "%s:%d", file, line);
	end_kernel("BUG at ", where);
}

extern "C" int __sim_warn(const char *file, int line, const char *cond)
{
	printk(KERN_WARNING "WARNING: at %s:%d (%s)\n", file, line, cond);
	std::lock_guard<std::recursive_mutex> g(log_mu);
	fault_counts.warns++;
	return 1;
}

/* Called by the context code when a sleeping call comes in atomic context. */
extern "C" void sim_fault_might_sleep(const char *file, int line, const char *why)
{
	printk(KERN_ERR "BUG: sleeping function called from invalid context at %s:%d (%s)\n",
	       file, line, why);
	std::lock_guard<std::recursive_mutex> g(log_mu);
	fault_counts.might_sleep++;
}

/* The context code resets the simulated CPU's state (irqs-off, held
 * locks) after a caught panic; a weak default keeps the log usable alone. */
extern "C" __attribute__((weak)) void sim_on_panic_caught(void) {}

namespace sim {

std::vector<LogRecord> log_records()
{
	std::lock_guard<std::recursive_mutex> g(log_mu);
	std::vector<LogRecord> v(ring.begin(), ring.end());
	// The open line is shown as a last record with the number it would get next; neither the line
	// nor the number is used up.
	if (!partial.empty())
		v.push_back({next_seq, partial_level, partial});
	return v;
}

std::string dmesg()
{
	std::string out;
	for (auto &r : log_records()) {
		out += r.text;
		out += '\n';
	}
	return out;
}

bool log_contains(const std::string &needle) { return log_count(needle) > 0; }

int log_count(const std::string &needle)
{
	int n = 0;
	for (auto &r : log_records())
		if (r.text.find(needle) != std::string::npos)
			n++;
	return n;
}

void log_clear()
{
	std::lock_guard<std::recursive_mutex> g(log_mu);
	ring.clear();
	partial.clear();
}

void log_echo(bool on) { echo = on; }

Faults faults()
{
	std::lock_guard<std::recursive_mutex> g(log_mu);
	return fault_counts;
}

void faults_clear()
{
	std::lock_guard<std::recursive_mutex> g(log_mu);
	fault_counts = Faults{};
}

// Returns false if fn came back normally, true if it ended in a panic or BUG. Calls may nest.
// Frames between here and the panic are dropped without running their destructors.
bool catch_panic(const std::function<void()> &fn)
{
	std::jmp_buf jb;
	panic_catchers.push_back(&jb);
	if (setjmp(jb) == 0) {
		fn();
		panic_catchers.pop_back();
		return false;
	}
	// The jump skipped the pop after fn, so the catcher is removed here; otherwise a later panic
	// would jump into a dead frame.
	panic_catchers.pop_back();
	sim_on_panic_caught();
	return true;
}

std::string last_panic()
{
	std::lock_guard<std::recursive_mutex> g(log_mu);
	return panic_msg;
}

int panic_count()
{
	std::lock_guard<std::recursive_mutex> g(log_mu);
	return panics;
}

} // namespace sim
