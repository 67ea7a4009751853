#pragma once
#include <linux/types.h>
#include <linux/init.h>
#include <linux/export.h>
#include <linux/moduleparam.h>
#include <linux/kernel.h>

#define MODULE_NAME_LEN 56

/* One loaded module. The loader fills it from the module's own constructors
 * (module_init, module_exit, module_param, EXPORT_SYMBOL) while the module's
 * file is being mapped. */
struct module {
	char name[MODULE_NAME_LEN];
	int (*init)(void);
	void (*exit)(void);
	struct kernel_param *params;
	int refcnt;
	void *sim; /* loader's own record */
	int going; /* set while its exit runs: try_module_get fails */
};

#ifdef MODULE
extern "C" struct module __this_module;
#define THIS_MODULE (&__this_module)
#define module_init(fn) \
	static void __attribute__((constructor)) __module_init_reg(void) { __this_module.init = fn; }
#define module_exit(fn) \
	static void __attribute__((constructor)) __module_exit_reg(void) { __this_module.exit = fn; }
#else
#define THIS_MODULE ((struct module *)0)
#define module_init(fn) device_initcall(fn)
#define module_exit(fn)
#endif

#define MODULE_LICENSE(x)
#define MODULE_AUTHOR(x)
#define MODULE_DESCRIPTION(x)
#define MODULE_VERSION(x)
#define MODULE_ALIAS(x)
#define MODULE_DEVICE_TABLE(type, name)
#define MODULE_SOFTDEP(x)

#ifdef __cplusplus
extern "C" {
#endif
bool try_module_get(struct module *mod);
void module_put(struct module *mod);
void __module_get(struct module *mod);
#ifdef __cplusplus
}
#endif
static inline const char *module_name(const struct module *mod) { return mod ? mod->name : "kernel"; }
