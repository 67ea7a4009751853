/*
 * The kernel's start routine: the platform's start-up steps, and the
 * board's system page and punt region set up right before the rest of the
 * boot (the initcalls, then the first user process).
 */
#include <linux/kernel.h>
#include <linux/init.h>
#include <linux/start_kernel.h>
#include <linux/syspage.h>
#include <linux/console.h>
#include <asm/setup.h>

void start_kernel(void)
{
	char *command_line;

	setup_arch(&command_line);
	printk(KERN_NOTICE "Kernel command line: %s\n", command_line);
	init_IRQ();
	console_init();

	/* control groups and the configuration's remaining steps are done */
	syspage_init();
	quorp_region_init();

	rest_init();
}
