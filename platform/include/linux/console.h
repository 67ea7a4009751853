/*
 * Describes a console as a table of driver callbacks chained through next, and collects setup
 * functions to be run later by console_init. Drivers add and remove themselves with
 * register_console and unregister_console.
 */
#pragma once
/* Kernel consoles: printk's output devices. */
#include <linux/types.h>

struct tty_driver;

#define CON_PRINTBUFFER 1
#define CON_CONSDEV 2
#define CON_ENABLED 4
#define CON_BOOT 8
#define CON_ANYTIME 16

struct console {
	char name[16];
	void (*write)(struct console *, const char *, unsigned);
	int (*read)(struct console *, char *, unsigned);
	struct tty_driver *(*device)(struct console *, int *);
	void (*unblank)(void);
	int (*setup)(struct console *, char *);
	int (*early_setup)(void);
	short flags;
	short index;
	int cflag;
	void *data;
	struct console *next;
};

#ifdef __cplusplus
extern "C" {
#endif
void register_console(struct console *);
int unregister_console(struct console *);
/* Runs the console initcalls in the order they were registered. */
void console_init(void);
void sim_register_console_initcall(int (*fn)(void), const char *name);
#ifdef __cplusplus
}
#endif

/* The constructor runs at load time and only hands over fn and its name; console_init calls fn
   later. */
#define console_initcall(fn) \
	static void __attribute__((constructor)) __con_initcall_reg_##fn(void) \
	{ sim_register_console_initcall(fn, #fn); }
