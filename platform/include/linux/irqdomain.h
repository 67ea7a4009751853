#pragma once
/* Interrupt domains: the map from an interrupt controller's hardware
 * numbers to the kernel's virtual interrupt numbers (virq, 0 = none), and
 * the trigger type of each mapped interrupt. */
#include <linux/types.h>

struct device_node;
struct irq_domain;

struct irq_domain_ops {
	int (*match)(struct irq_domain *d, struct device_node *node);
	int (*map)(struct irq_domain *d, unsigned int virq, irq_hw_number_t hw);
	void (*unmap)(struct irq_domain *d, unsigned int virq);
	int (*xlate)(struct irq_domain *d, struct device_node *node, const u32 *intspec,
		     unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type);
};

struct irq_domain {
	const char *name;
	const struct irq_domain_ops *ops;
	void *host_data;
	struct device_node *of_node;
	unsigned int revmap_size;   /* hardware numbers 0 .. revmap_size - 1 */
	void *sim;                  /* the simulation's record */
};

/* Trigger types */
#define IRQ_TYPE_NONE 0x00000000
#define IRQ_TYPE_EDGE_RISING 0x00000001
#define IRQ_TYPE_EDGE_FALLING 0x00000002
#define IRQ_TYPE_EDGE_BOTH (IRQ_TYPE_EDGE_FALLING | IRQ_TYPE_EDGE_RISING)
#define IRQ_TYPE_LEVEL_HIGH 0x00000004
#define IRQ_TYPE_LEVEL_LOW 0x00000008
#define IRQ_TYPE_SENSE_MASK 0x0000000f

#define NO_IRQ 0

#ifdef __cplusplus
extern "C" {
#endif
struct irq_domain *irq_domain_add_linear(struct device_node *of_node, unsigned int size,
					 const struct irq_domain_ops *ops, void *host_data);
void irq_domain_remove(struct irq_domain *domain);
struct irq_domain *irq_find_host(struct device_node *node);
void irq_set_default_host(struct irq_domain *host);
/* The virq of hwirq, made on first use (the domain's map operation runs);
 * 0 when it cannot be mapped. */
unsigned int irq_create_mapping(struct irq_domain *host, irq_hw_number_t hwirq);
unsigned int irq_find_mapping(struct irq_domain *host, irq_hw_number_t hwirq);
void irq_dispose_mapping(unsigned int virq);
/* Maps an interrupt specifier of a controller node (the default host when
 * none): its first cell is the hardware number, the second, when there is
 * one, the sense (the domain's xlate decides when it has one). */
unsigned int irq_create_of_mapping(struct device_node *controller, const u32 *intspec,
				   unsigned int intsize);
/* The hardware number behind a virq (0 when unmapped). */
irq_hw_number_t virq_to_hw(unsigned int virq);
/* Sets the trigger type of a mapped virq: 0, or -EINVAL. */
int irq_set_irq_type(unsigned int irq, unsigned int type);
#ifdef __cplusplus
}
#endif
