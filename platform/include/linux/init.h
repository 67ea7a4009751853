/*
 * Collects boot functions and command-line handlers without a central list: each macro emits a
 * constructor that registers its function before main runs.
 */
#pragma once
#include <linux/compiler.h>

typedef int (*initcall_t)(void);
typedef void (*exitcall_t)(void);

#ifdef __cplusplus
extern "C" {
#endif
/* Built-in initcalls run by level at boot (sim_boot / do_initcalls). */
void sim_register_initcall(int level, initcall_t fn, const char *name);
/* Early parameters of the kernel command line ("name=value"). */
void sim_register_early_param(const char *name, int (*fn)(char *), int early);
#ifdef __cplusplus
}
#endif

/* The constructor's name joins fn and level, so device_initcall(foo) defines __initcall_reg_foo6.
   One file can register foo at two levels, but not twice at one. */
#define __define_initcall(fn, level) \
	static void __attribute__((constructor)) __initcall_reg_##fn##level(void) \
	{ sim_register_initcall(level, fn, #fn); }
#define early_initcall(fn) __define_initcall(fn, 0)
#define core_initcall(fn) __define_initcall(fn, 1)
#define postcore_initcall(fn) __define_initcall(fn, 2)
#define arch_initcall(fn) __define_initcall(fn, 3)
#define subsys_initcall(fn) __define_initcall(fn, 4)
#define fs_initcall(fn) __define_initcall(fn, 5)
#define device_initcall(fn) __define_initcall(fn, 6)
#define late_initcall(fn) __define_initcall(fn, 7)
#define __initcall(fn) device_initcall(fn)

/* Differs from __setup just in the last argument, 1 for early. Both build the same constructor
   name, so one file cannot pass the same fn to both. */
#define early_param(str, fn) \
	static void __attribute__((constructor)) __setup_reg_##fn(void) \
	{ sim_register_early_param(str, fn, 1); }
#define __setup(str, fn) \
	static void __attribute__((constructor)) __setup_reg_##fn(void) \
	{ sim_register_early_param(str, fn, 0); }
