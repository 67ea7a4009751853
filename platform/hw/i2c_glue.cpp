// Binding of the I2C models to the kernel image's I2C core, and the
// interrupt line on which the models' completions run.
#include <linux/interrupt.h>
#include <sim/time.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "i2c_glue.h"

namespace sim {
namespace i2c_glue {
namespace {

// T must match the export's real signature, since the cast checks nothing. A missing symbol aborts
// here, so callers never hold a null pointer.
template <typename T> T image(const char *name)
{
	void *sym = dlsym(RTLD_DEFAULT, name);
	if (!sym) {
		fprintf(stderr, "i2c models: the kernel image exports no %s\n", name);
		abort();
	}
	return reinterpret_cast<T>(sym);
}

} // namespace

int add_adapter(struct i2c_adapter *adap)
{
	// A local static is initialised once even when threads race to it, so the lookup is not
	// repeated.
	static auto fn = image<int (*)(struct i2c_adapter *)>("i2c_add_adapter");
	return fn(adap);
}

int add_numbered_adapter(struct i2c_adapter *adap)
{
	static auto fn = image<int (*)(struct i2c_adapter *)>("i2c_add_numbered_adapter");
	return fn(adap);
}

void del_adapter(struct i2c_adapter *adap)
{
	static auto fn = image<void (*)(struct i2c_adapter *)>("i2c_del_adapter");
	fn(adap);
}

void op_done(struct i2c_entry *entry)
{
	static auto fn = image<void (*)(struct i2c_entry *)>("i2c_op_done");
	fn(entry);
}

struct i2c_adapter *add_mux_adapter(struct i2c_adapter *parent, struct device *mux_dev,
				    void *mux_priv, u32 force_nr, u32 chan_id, unsigned int class_,
				    i2c_mux_select_fn select, i2c_mux_select_fn deselect)
{
	// decltype takes the pointer type from the kernel header without calling or linking the
	// function, so the type follows the header's declaration.
	static auto fn = image<decltype(&::i2c_add_mux_adapter)>("i2c_add_mux_adapter");
	return fn(parent, mux_dev, mux_priv, force_nr, chan_id, class_, select, deselect);
}

struct i2c_adapter *add_mux_adapter_delayed_select(struct i2c_adapter *parent,
						   struct device *mux_dev, void *mux_priv,
						   u32 force_nr, u32 chan_id, unsigned int class_,
						   i2c_mux_select_nb_fn select_nb,
						   i2c_mux_select_nb_fn deselect_nb)
{
	static auto fn = image<decltype(&::i2c_add_mux_adapter_delayed_select)>(
		"i2c_add_mux_adapter_delayed_select");
	return fn(parent, mux_dev, mux_priv, force_nr, chan_id, class_, select_nb, deselect_nb);
}

void del_mux_adapter(struct i2c_adapter *adap)
{
	static auto fn = image<void (*)(struct i2c_adapter *)>("i2c_del_mux_adapter");
	fn(adap);
}

namespace {

// Guards irq_work.
std::mutex irq_mu;
std::deque<std::function<void()>> irq_work;
int irq_line = -1;

// Empties the whole queue, so one interrupt can serve several entries and a later one may find
// nothing. Each function runs with irq_mu released, because it may queue more work through
// in_hardirq() and std::mutex is not recursive.
irqreturn_t models_irq(int irq, void *dev)
{
	(void)irq;
	(void)dev;
	for (;;) {
		std::function<void()> fn;
		{
			std::lock_guard<std::mutex> g(irq_mu);
			if (irq_work.empty())
				break;
			fn = std::move(irq_work.front());
			irq_work.pop_front();
		}
		fn();
	}
	return IRQ_HANDLED;
}

/* The models' own line: the highest one nobody has requested. */
int models_line()
{
	// Its address is the dev_id that tells this handler apart on a shared line.
	static int cookie;
	if (irq_line >= 0)
		return irq_line;
	for (int n = NR_IRQS - 1; n > 0; n--) {
		if (sim::irq_info(n).requested)
			continue;
		if (request_irq(n, models_irq, IRQF_SHARED, "i2c-models", &cookie) == 0) {
			irq_line = n;
			break;
		}
	}
	if (irq_line < 0) {
		fprintf(stderr, "i2c models: no free interrupt line\n");
		abort();
	}
	return irq_line;
}

} // namespace

void in_hardirq(const std::function<void()> &fn)
{
	int line = models_line();
	{
		// The work is queued before the line is raised, because the handler may run inside
		// raise_irq(). The lock is dropped first, or the handler would deadlock on it.
		std::lock_guard<std::mutex> g(irq_mu);
		irq_work.push_back(fn);
	}
	/* runs now, or when this thread has interrupts on again */
	sim::raise_irq(line);
}

const void *thread_token()
{
	// Each live thread has its own copy, so the address alone identifies the thread.
	static thread_local char token;
	return &token;
}

} // namespace i2c_glue
} // namespace sim
