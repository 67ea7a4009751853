#pragma once
/* Interrupt numbers of the simulated board (virtual numbers). */
#define NR_IRQS 512
#define NO_IRQ 0
static inline int irq_canonicalize(int irq) { return irq; }
