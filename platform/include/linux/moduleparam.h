/*
 * Ties a module variable to a named parameter: the macros build a static kernel_param holding the
 * variable's address and its type's set and get routines, and a constructor passes that record to
 * sim_register_param.
 */
#pragma once
#include <linux/types.h>

struct module;
struct kernel_param;

struct kernel_param_ops {
	int (*set)(const char *val, const struct kernel_param *kp);
	int (*get)(char *buffer, const struct kernel_param *kp);
};

struct kernel_param {
	const char *name;
	const struct kernel_param_ops *ops;
	u16 perm;
	void *arg;
	struct kernel_param *next;
};

#ifdef __cplusplus
extern "C" {
#endif
extern const struct kernel_param_ops param_ops_int, param_ops_uint, param_ops_long,
	param_ops_ulong, param_ops_short, param_ops_ushort, param_ops_byte,
	param_ops_bool, param_ops_invbool, param_ops_charp;
void sim_register_param(struct module *owner, struct kernel_param *kp);
int param_set_int(const char *val, const struct kernel_param *kp);
int param_get_int(char *buffer, const struct kernel_param *kp);
#ifdef __cplusplus
}
#endif

/* The type argument is pasted onto param_ops_, so it must name one of the ops objects above: type
   int selects param_ops_int. */
#define module_param_named(name, value, type, perm) \
	static struct kernel_param __param_##name = { #name, &param_ops_##type, perm, &(value), 0 }; \
	static void __attribute__((constructor)) __param_reg_##name(void) \
	{ sim_register_param(THIS_MODULE, &__param_##name); }
#define module_param(name, type, perm) module_param_named(name, name, type, perm)
#define MODULE_PARM_DESC(p, d)
