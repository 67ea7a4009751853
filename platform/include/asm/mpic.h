#pragma once
/* The OpenPIC-style interrupt controller of the QorIQ SoCs. The platform
 * allocates and initialises one per "open-pic" node; at the end of
 * mpic_init it calls the board's ppc_register_interrupts(mpic). */
#include <linux/types.h>
#include <linux/irqdomain.h>

struct device_node;

/* mpic_alloc flags */
#define MPIC_BIG_ENDIAN 0x00000001
#define MPIC_SECONDARY 0x00000004
#define MPIC_WANTS_RESET 0x00000008
#define MPIC_SINGLE_DEST_CPU 0x00001000
#define MPIC_ENABLE_COREINT 0x00002000
#define MPIC_NO_RESET 0x00004000
#define MPIC_LARGE_VECTORS 0x00000200

struct mpic {
	struct device_node *node;
	struct irq_domain *irqhost;   /* hardware numbers 0 .. num_sources - 1 */
	const char *name;
	unsigned int flags;
	unsigned int isu_size;
	unsigned int num_sources;
	phys_addr_t paddr;
	struct mpic *next;
};

#ifdef __cplusplus
extern "C" {
#endif
struct mpic *mpic_alloc(struct device_node *node, phys_addr_t phys_addr, unsigned int flags,
			unsigned int isu_size, unsigned int irq_count, const char *name);
void mpic_init(struct mpic *mpic);
/* The pending interrupt's virq (coreint mode), NO_IRQ when none. */
unsigned int mpic_get_coreint_irq(void);
unsigned int mpic_get_irq(void);
/* The board's registration of its interrupts, called at the end of
 * mpic_init for every MPIC the platform initialises. */
void ppc_register_interrupts(struct mpic *mpic);
#ifdef __cplusplus
}
#endif
