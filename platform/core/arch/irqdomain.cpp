// Interrupt domains, virq numbers and the MPIC.
#include <linux/kernel.h>
#include <linux/irqdomain.h>
#include <linux/of.h>
#include <linux/of_irq.h>
#include <asm/corenet_ds.h>
#include <asm/mpic.h>
#include <sim/irq.h>

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace {
// Keeps interrupt domains in memory, gives out Linux interrupt numbers (virqs) for their hardware
// numbers and sets up the MPIC as the default domain. Each mapping is stored twice, in its
// domain's forward map and in the global virq table, and both must change together. A device tree
// request passes from finding the controller, through decoding the specifier, to creating the
// mapping. One recursive mutex guards the tables, and the sim functions at the end inject
// failures, read the state and clear it.
constexpr unsigned int kFirstVirq = 16;  /* below: legacy ISA numbers, never given out */
constexpr unsigned int kNrIrqs = 512;

// Hardware number to virq for one domain. Removal sets d to null but keeps the record.
struct domain_rec {
	struct irq_domain *d;
	std::map<irq_hw_number_t, unsigned int> fwd;
};
// The reverse direction, from a virq to its domain and hardware number, plus the trigger type last
// set.
struct virq_rec {
	struct irq_domain *d;
	irq_hw_number_t hw;
	unsigned int type;
};

// Recursive because functions holding it call others that take it, as mpic_alloc does with
// irq_domain_add_linear, and because domain callbacks run under it.
std::recursive_mutex irq_mu;
// A deque, since callers keep pointers to the elements and appending to it does not move them; a
// vector would.
std::deque<struct irq_domain> domain_store;
std::deque<domain_rec> domains;
std::map<unsigned int, virq_rec> virqs;
std::set<irq_hw_number_t> failing_hw;
// How many more new mappings may succeed: -1 sets no limit, 0 makes the next one fail.
int fail_after = -1;
struct irq_domain *default_host;
std::deque<struct mpic> mpic_store;
std::vector<struct mpic *> mpic_list;
unsigned int pending_irq;

domain_rec *rec_of(struct irq_domain *d)
{
	for (auto &r : domains)
		if (r.d == d)
			return &r;
	return nullptr;
}

/* The board's inter-processor signalling interrupts sit at fixed Linux
 * numbers; the domain layer never hands them out. */
constexpr unsigned int kIpcIrqA = 43, kIpcIrqB = 44;

// Gives the lowest free number, so disposed ones are used again; with 16 to 42 taken the next is
// 45. 0 means none is left and cannot be mistaken for a virq, as numbering starts at 16.
unsigned int alloc_virq()
{
	for (unsigned int v = kFirstVirq; v < kNrIrqs; v++)
		if (!virqs.count(v) && v != kIpcIrqA && v != kIpcIrqB)
			return v;
	return 0;
}
} // namespace

extern "C" struct irq_domain *irq_domain_add_linear(struct device_node *of_node, unsigned int size,
						    const struct irq_domain_ops *ops, void *host_data)
{
	std::lock_guard<std::recursive_mutex> g(irq_mu);
	domain_store.emplace_back();
	struct irq_domain *d = &domain_store.back();
	d->name = of_node ? of_node->full_name : "irqdomain";
	d->ops = ops;
	d->host_data = host_data;
	d->of_node = of_node_get(of_node);
	// A size of 0 switches off the range check in irq_create_mapping.
	d->revmap_size = size;
	domains.push_back({d, {}});
	d->sim = &domains.back();
	return d;
}

extern "C" void irq_domain_remove(struct irq_domain *domain)
{
	std::lock_guard<std::recursive_mutex> g(irq_mu);
	domain_rec *r = rec_of(domain);
	if (!r)
		return;
	// The forward map is what tells which virqs belong to this domain, so they are erased from the
	// global table before it is cleared.
	for (auto &m : r->fwd)
		virqs.erase(m.second);
	r->fwd.clear();
	// The record stays in place: erasing it from the deque could invalidate the pointers other
	// domains keep in sim.
	r->d = nullptr;
	if (default_host == domain)
		default_host = nullptr;
}

extern "C" struct irq_domain *irq_find_host(struct device_node *node)
{
	std::lock_guard<std::recursive_mutex> g(irq_mu);
	for (auto &r : domains) {
		if (!r.d)
			continue;
		// A domain with its own match callback decides by that alone; the others compare the node.
		// The first match in order of creation wins.
		if (r.d->ops && r.d->ops->match ? r.d->ops->match(r.d, node) : r.d->of_node == node)
			return r.d;
	}
	return nullptr;
}

extern "C" void irq_set_default_host(struct irq_domain *host)
{
	std::lock_guard<std::recursive_mutex> g(irq_mu);
	default_host = host;
}

// Looks up without creating; 0 means no mapping. A null host stands for the default domain.
extern "C" unsigned int irq_find_mapping(struct irq_domain *host, irq_hw_number_t hwirq)
{
	std::lock_guard<std::recursive_mutex> g(irq_mu);
	if (!host)
		host = default_host;
	domain_rec *r = rec_of(host);
	if (!r)
		return 0;
	auto it = r->fwd.find(hwirq);
	return it == r->fwd.end() ? 0 : it->second;
}

extern "C" unsigned int irq_create_mapping(struct irq_domain *host, irq_hw_number_t hwirq)
{
	std::lock_guard<std::recursive_mutex> g(irq_mu);
	if (!host)
		host = default_host;
	domain_rec *r = rec_of(host);
	if (!r) {
		printk(KERN_WARNING "irq_create_mapping called for NULL domain, hwirq=%lx\n", hwirq);
		return 0;
	}
	// Checked before the failure conditions, so asking again returns the same virq and injected
	// failures touch new mappings only.
	auto it = r->fwd.find(hwirq);
	if (it != r->fwd.end())
		return it->second;
	// With a size of 512, hardware number 511 is accepted and 512 is refused.
	if (failing_hw.count(hwirq) || fail_after == 0 || (host->revmap_size && hwirq >= host->revmap_size))
		return 0;
	unsigned int virq = alloc_virq();
	if (!virq)
		return 0;
	// The callback runs before the mapping is recorded, so a failure leaves nothing to undo. It
	// also means the callback cannot yet find the virq in these tables: irq_set_irq_type on it
	// would return -EINVAL.
	if (host->ops && host->ops->map && host->ops->map(host, virq, hwirq))
		return 0;
	// Only successes count down. From 2, two new mappings succeed, then the counter stays at 0 and
	// further ones fail until it is set again.
	if (fail_after > 0)
		fail_after--;
	r->fwd[hwirq] = virq;
	virqs[virq] = {host, hwirq, IRQ_TYPE_NONE};
	return virq;
}

extern "C" void irq_dispose_mapping(unsigned int virq)
{
	std::lock_guard<std::recursive_mutex> g(irq_mu);
	auto it = virqs.find(virq);
	if (it == virqs.end())
		return;
	// Called while both entries still exist, so the callback can still translate the virq.
	if (it->second.d->ops && it->second.d->ops->unmap)
		it->second.d->ops->unmap(it->second.d, virq);
	if (domain_rec *r = rec_of(it->second.d))
		r->fwd.erase(it->second.hw);
	virqs.erase(it);
}

// Returns 0 for an unknown virq, which is also a possible hardware number.
extern "C" irq_hw_number_t virq_to_hw(unsigned int virq)
{
	std::lock_guard<std::recursive_mutex> g(irq_mu);
	auto it = virqs.find(virq);
	return it == virqs.end() ? 0 : it->second.hw;
}

extern "C" int irq_set_irq_type(unsigned int irq, unsigned int type)
{
	std::lock_guard<std::recursive_mutex> g(irq_mu);
	auto it = virqs.find(irq);
	// Bits outside the sense mask are refused, and the stored type is then left unchanged.
	if (it == virqs.end() || (type & ~IRQ_TYPE_SENSE_MASK))
		return -EINVAL;
	it->second.type = type;
	return 0;
}

extern "C" unsigned int irq_create_of_mapping(struct device_node *controller, const u32 *intspec,
					      unsigned int intsize)
{
	struct irq_domain *d = controller ? irq_find_host(controller) : default_host;
	if (!d || !intspec || !intsize)
		return 0;
	unsigned long hw;
	unsigned int type = IRQ_TYPE_NONE;
	if (d->ops && d->ops->xlate) {
		if (d->ops->xlate(d, controller, intspec, intsize, &hw, &type))
			return 0;
	} else {
		// Without a translate callback the first cell is the hardware number and no trigger type
		// is known.
		hw = (unsigned long)of_read_number(intspec, 1);
	}
	unsigned int virq = irq_create_mapping(d, hw);
	// A specifier without a type leaves the type of an existing mapping alone; one with a type
	// replaces it.
	if (virq && type != IRQ_TYPE_NONE)
		irq_set_irq_type(virq, type);
	return virq;
}

// Climbs from the child, following an interrupt-parent phandle where a node has one and the tree
// parent otherwise, up to the first node with #interrupt-cells. A node passed on the way may
// redirect the search with its own phandle.
extern "C" struct device_node *of_irq_find_parent(struct device_node *child)
{
	struct device_node *p = child;
	while (p) {
		int len;
		const u32 *ph = static_cast<const u32 *>(of_get_property(p, "interrupt-parent", &len));
		struct device_node *next = ph && len >= 4 ? of_find_node_by_phandle((phandle)of_read_number(ph, 1))
							  : p->parent;
		if (!next)
			return nullptr;
		if (of_get_property(next, "#interrupt-cells", nullptr))
			return next;
		p = next;
	}
	return nullptr;
}

extern "C" unsigned int irq_of_parse_and_map(struct device_node *node, int index)
{
	if (!node || index < 0)
		return 0;
	struct device_node *ctrl = of_irq_find_parent(node);
	if (!ctrl)
		return 0;
	u32 cells;
	if (of_property_read_u32(ctrl, "#interrupt-cells", &cells) || cells == 0)
		return 0;
	int len;
	const u32 *ints = static_cast<const u32 *>(of_get_property(node, "interrupts", &len));
	// The whole specifier must fit: index 1 with 4 cells needs (1 + 1) * 4 * 4 = 32 bytes.
	if (!ints || (unsigned)((index + 1) * cells * 4) > (unsigned)len)
		return 0;
	return irq_create_of_mapping(ctrl, ints + index * cells, cells);
}

/* ---- MPIC ---- */

namespace {
/* MPIC specifiers: <number sense type info>; sense 0 rising edge, 1 level
 * low, 2 level high, 3 falling edge. */
int mpic_xlate(struct irq_domain *, struct device_node *, const u32 *intspec, unsigned int intsize,
	       unsigned long *out_hwirq, unsigned int *out_type)
{
	// Indexed by the second cell, masked to stay within the table: <16 2 0 0> gives hardware
	// number 16, level high. A one-cell specifier carries no type.
	static const unsigned int sense[4] = {IRQ_TYPE_EDGE_RISING, IRQ_TYPE_LEVEL_LOW, IRQ_TYPE_LEVEL_HIGH,
					      IRQ_TYPE_EDGE_FALLING};
	*out_hwirq = (unsigned long)of_read_number(intspec, 1);
	*out_type = intsize > 1 ? sense[of_read_number(intspec + 1, 1) & 3] : IRQ_TYPE_NONE;
	return 0;
}
// With no match callback the domain is found by its node, and with no map callback nothing can
// veto a mapping.
const struct irq_domain_ops mpic_domain_ops = {nullptr, nullptr, nullptr, mpic_xlate};
} // namespace

// Weak, so its address is null when the image defines no such function; mpic_init tests that
// before calling.
extern "C" __attribute__((weak)) void ppc_register_interrupts(struct mpic *mpic);

extern "C" struct mpic *mpic_alloc(struct device_node *node, phys_addr_t phys_addr, unsigned int flags,
				   unsigned int isu_size, unsigned int irq_count, const char *name)
{
	std::lock_guard<std::recursive_mutex> g(irq_mu);
	if (!node)
		node = of_find_compatible_node(nullptr, "open-pic", "fsl,mpic");
	if (!node)
		node = of_find_node_by_type(nullptr, "open-pic");
	if (!node) {
		printk(KERN_ERR "mpic: no interrupt controller in the device tree\n");
		return nullptr;
	}
	mpic_store.emplace_back();
	struct mpic *m = &mpic_store.back();
	m->node = node;
	m->name = name;
	m->flags = flags;
	m->isu_size = isu_size;
	/* the SoC's sources: internal, external, IPIs, timers, MSIs */
	m->num_sources = irq_count ? irq_count : 512;
	m->paddr = phys_addr;
	m->irqhost = irq_domain_add_linear(node, m->num_sources, &mpic_domain_ops, m);
	// A secondary controller must not take over as the domain used when callers name none.
	if (!(flags & MPIC_SECONDARY))
		irq_set_default_host(m->irqhost);
	printk(KERN_INFO "mpic: Setting up MPIC \"%s\" with %u sources\n", name ? name : "", m->num_sources);
	return m;
}

extern "C" void mpic_init(struct mpic *mpic)
{
	if (!mpic)
		return;
	{
		std::lock_guard<std::recursive_mutex> g(irq_mu);
		// Initialising the same controller twice in a row lists it once.
		if (mpic_list.empty() || mpic_list.back() != mpic)
			mpic_list.push_back(mpic);
		printk(KERN_INFO "mpic: Initializing for %u sources\n", mpic->num_sources);
	}
	// Called after the block above has released its lock and the controller is on the list.
	if (ppc_register_interrupts)
		ppc_register_interrupts(mpic);
}

// Reading takes the pending interrupt, so a second call returns NO_IRQ until another is set.
extern "C" unsigned int mpic_get_irq(void)
{
	std::lock_guard<std::recursive_mutex> g(irq_mu);
	unsigned int v = pending_irq;
	pending_irq = NO_IRQ;
	return v;
}

extern "C" unsigned int mpic_get_coreint_irq(void) { return mpic_get_irq(); }

void sim_record_platform_call(const char *name);

extern "C" void corenet_ds_pic_init(void)
{
	sim_record_platform_call("corenet_ds_pic_init");
	unsigned int flags = MPIC_BIG_ENDIAN | MPIC_SINGLE_DEST_CPU | MPIC_ENABLE_COREINT;
	// The flags lack MPIC_SECONDARY, so this controller's domain becomes the default, with
	// hardware numbers 0 to 511.
	struct mpic *mpic = mpic_alloc(nullptr, 0, flags, 0, 512, " OpenPIC  ");
	if (!mpic) {
		printk(KERN_EMERG "corenet: no MPIC, interrupts unavailable\n");
		return;
	}
	mpic_init(mpic);
}

namespace sim {

void irq_fail_mapping(unsigned long hwirq, bool fail)
{
	std::lock_guard<std::recursive_mutex> g(irq_mu);
	if (fail)
		failing_hw.insert(hwirq);
	else
		failing_hw.erase(hwirq);
}

void irq_fail_after(int n)
{
	std::lock_guard<std::recursive_mutex> g(irq_mu);
	fail_after = n;
}

// Ends the injected failures; existing mappings stay.
void irq_fail_clear()
{
	std::lock_guard<std::recursive_mutex> g(irq_mu);
	failing_hw.clear();
	fail_after = -1;
}

// A copy in ascending virq order, unaffected by later changes.
std::vector<IrqMapping> irq_mappings()
{
	std::lock_guard<std::recursive_mutex> g(irq_mu);
	std::vector<IrqMapping> out;
	for (auto &v : virqs)
		out.push_back({v.first, v.second.d, v.second.hw, v.second.type});
	return out;
}

IrqMapping irq_mapping(unsigned int virq)
{
	std::lock_guard<std::recursive_mutex> g(irq_mu);
	auto it = virqs.find(virq);
	// An unknown virq gives virq 0 and a null domain, which tells it apart from a mapping of
	// hardware number 0.
	if (it == virqs.end())
		return {0, nullptr, 0, IRQ_TYPE_NONE};
	return {virq, it->second.d, it->second.hw, it->second.type};
}

std::vector<struct mpic *> mpics()
{
	std::lock_guard<std::recursive_mutex> g(irq_mu);
	return mpic_list;
}

void mpic_set_pending(unsigned int virq)
{
	std::lock_guard<std::recursive_mutex> g(irq_mu);
	pending_irq = virq;
}

// Destroys the domains and controllers themselves, so pointers to them obtained earlier must not
// be used afterwards.
void irq_reset()
{
	std::lock_guard<std::recursive_mutex> g(irq_mu);
	virqs.clear();
	domains.clear();
	domain_store.clear();
	mpic_store.clear();
	mpic_list.clear();
	default_host = nullptr;
	failing_hw.clear();
	fail_after = -1;
	pending_irq = NO_IRQ;
}

} // namespace sim
