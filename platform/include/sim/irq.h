#pragma once
/* Test-side control of interrupt domains and the MPIC. */
#include <string>
#include <vector>

struct irq_domain;
struct mpic;

namespace sim {

/* Makes every later mapping of hwirq (in any domain) fail, or work again. */
void irq_fail_mapping(unsigned long hwirq, bool fail = true);
/* Makes mappings fail once the domain layer has given out n more virqs. */
void irq_fail_after(int n);
void irq_fail_clear();

struct IrqMapping {
	unsigned int virq;
	const struct irq_domain *domain;
	unsigned long hwirq;
	unsigned int type;   /* IRQ_TYPE_* last set, IRQ_TYPE_NONE at first */
};
std::vector<IrqMapping> irq_mappings();
/* The mapping of a virq; virq 0 when it is not mapped. */
IrqMapping irq_mapping(unsigned int virq);

/* The MPICs the platform initialised, first the primary. */
std::vector<struct mpic *> mpics();
/* The interrupt mpic_get_irq / mpic_get_coreint_irq report next (NO_IRQ: none). */
void mpic_set_pending(unsigned int virq);

/* Forgets every domain, mapping and MPIC (tests that boot again). */
void irq_reset();

} // namespace sim
