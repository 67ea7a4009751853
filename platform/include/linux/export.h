#pragma once
/* Exported symbols: what another module may bind. The module loader refuses
 * a module that needs a symbol of the kernel image or of another module
 * that is not exported. Exported symbols must have C linkage. */
struct module;
#ifdef __cplusplus
extern "C" {
#endif
void sim_export_symbol(const char *name, const void *addr, struct module *owner, int gpl);
#ifdef __cplusplus
}
#endif

#define __EXPORT_SYMBOL(sym, gpl) \
	static void __attribute__((constructor)) __ksymtab_reg_##sym(void) \
	{ sim_export_symbol(#sym, (const void *)&sym, THIS_MODULE, gpl); }
#define EXPORT_SYMBOL(sym) __EXPORT_SYMBOL(sym, 0)
#define EXPORT_SYMBOL_GPL(sym) __EXPORT_SYMBOL(sym, 1)
