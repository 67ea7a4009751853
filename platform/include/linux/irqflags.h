/*
 * Maps the interrupt-masking macros onto the architecture's arch_ functions through a raw_ layer
 * that adds nothing of its own.
 */
#pragma once
#include <linux/types.h>
#include <asm/irqflags.h>

/* Assigns to flags by name, so callers pass the variable itself, not its address. */
#define raw_local_irq_save(flags) do { (flags) = arch_local_irq_save(); } while (0)
#define raw_local_irq_restore(flags) arch_local_irq_restore(flags)
#define raw_local_irq_disable() arch_local_irq_disable()
#define raw_local_irq_enable() arch_local_irq_enable()
#define raw_local_save_flags(flags) do { (flags) = arch_local_save_flags(); } while (0)
#define raw_irqs_disabled_flags(flags) arch_irqs_disabled_flags(flags)
#define raw_irqs_disabled() arch_irqs_disabled()

#define local_irq_save(flags) raw_local_irq_save(flags)
#define local_irq_restore(flags) raw_local_irq_restore(flags)
#define local_irq_disable() raw_local_irq_disable()
#define local_irq_enable() raw_local_irq_enable()
#define local_save_flags(flags) raw_local_save_flags(flags)
#define irqs_disabled_flags(flags) raw_irqs_disabled_flags(flags)
#define irqs_disabled() raw_irqs_disabled()
/* Expands to an empty statement: it neither waits nor changes the interrupt state. */
#define safe_halt() do { } while (0)
