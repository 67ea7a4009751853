#pragma once
/* The PowerPC machine descriptor: one record per board the image knows,
 * with the board's hooks. At boot the platform asks each descriptor's probe
 * in link order; the first that answers 1 is copied into ppc_md and is the
 * running machine (machine_is). Empty hooks are null. */
#include <linux/types.h>
#include <linux/init.h>
#include <linux/module.h>

struct pt_regs;
struct pci_dev;
struct pci_bus;
struct rtc_time;
struct seq_file;
struct device_node;

struct machdep_calls {
	const char *name;
	int (*probe)(void);
	void (*setup_arch)(void);
	void (*init_early)(void);
	void (*show_cpuinfo)(struct seq_file *m);
	void (*init_IRQ)(void);
	unsigned int (*get_irq)(void);
	void (*restart)(char *cmd);
	void (*power_off)(void);
	void (*halt)(void);
	int (*set_rtc_time)(struct rtc_time *tm);
	void (*get_rtc_time)(struct rtc_time *tm);
	unsigned long (*get_boot_time)(void);
	void (*calibrate_decr)(void);
	void (*progress)(const char *s, unsigned short hex);
	/* 1 when the board handled the machine check; the platform's own
	 * decoding then does not run */
	int (*machine_check_exception)(struct pt_regs *regs);
	void (*power_save)(void);
	void (*pcibios_fixup)(void);
	/* every PCI device the platform adds, after its BARs were read */
	void (*pcibios_fixup_resources)(struct pci_dev *dev);
	void (*pcibios_fixup_bus)(struct pci_bus *bus);
};

#ifdef __cplusplus
extern "C" {
#endif
/* The running machine's hooks, and which descriptor it is. */
extern struct machdep_calls ppc_md;
extern struct machdep_calls *machine_id;
/* Registers a descriptor for the probe (done by define_machine). */
void sim_register_machine(struct machdep_calls *md, const char *id);
/* 1 when the running machine is the descriptor defined as `id`. */
int sim_machine_is(const char *id);
/* Picks the running machine: 0, or -ENODEV when no descriptor's probe
 * matches the flattened tree (the boot then stops). */
int probe_machine(void);
#ifdef __cplusplus
}
#endif

/* define_machine(x) { .name = ..., .probe = ..., } defines and exports
 * mach_x and lists it for the probe. */
#define define_machine(id) \
	extern "C" struct machdep_calls mach_##id; \
	EXPORT_SYMBOL(mach_##id); \
	static void __attribute__((constructor)) __machine_reg_##id(void) \
	{ sim_register_machine(&mach_##id, #id); } \
	struct machdep_calls mach_##id =

#define machine_is(id) sim_machine_is(#id)

/* Initcalls that run only when the running machine is `mach`. */
#undef machine_arch_initcall
#undef machine_device_initcall
#undef machine_late_initcall
#define __define_machine_initcall(mach, fn, level) \
	static int __machine_initcall_##mach##_##fn(void) \
	{ \
		if (machine_is(mach)) \
			return fn(); \
		return 0; \
	} \
	__define_initcall(__machine_initcall_##mach##_##fn, level)
#define machine_core_initcall(mach, fn) __define_machine_initcall(mach, fn, 1)
#define machine_arch_initcall(mach, fn) __define_machine_initcall(mach, fn, 3)
#define machine_subsys_initcall(mach, fn) __define_machine_initcall(mach, fn, 4)
#define machine_device_initcall(mach, fn) __define_machine_initcall(mach, fn, 6)
#define machine_late_initcall(mach, fn) __define_machine_initcall(mach, fn, 7)
