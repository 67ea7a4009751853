/*
 * ravlet module start and stop.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/notifier.h>

#include "ravlet.h"
#include "ravlet_board.h"
#include "ravlet_devicefs.h"

extern "C" int ravlet_init_module(void);
extern "C" void ravlet_cleanup_module(void);

static int ravlet_panic_registered;
static int ravlet_reboot_registered;

int ravlet_init_module(void)
{
	int ret;

	CPLD_TRACE("cpld qvp module init\n");
	cpld_sysctl_register();

	CPLD_TRACE("Registering panic callback\n");
	if (atomic_notifier_chain_register(&panic_notifier_list, &cpld_panic_block))
		CPLD_ERR("Failed to register panic callback\n");
	else
		ravlet_panic_registered = 1;
	CPLD_TRACE("Registering reboot callback\n");
	if (register_reboot_notifier(&cpld_reboot_block))
		CPLD_ERR("Failed to register reboot callback\n");
	else
		ravlet_reboot_registered = 1;

	ret = cpld_core_interrupt_create(CPLD_INTERRUPT_RESERVE);
	if (ret) {
		CPLD_ERR("Failed to initialize interrupt caching\n");
		goto err_queue;
	}

	/* without an FPGA the module still loads; register ioctls then
	 * answer -ENODEV */
	fpga_pcie_init_module();

	cpld_core_registry_setup();
	return 0;

err_queue:
	if (ravlet_reboot_registered)
		unregister_reboot_notifier(&cpld_reboot_block);
	if (ravlet_panic_registered)
		atomic_notifier_chain_unregister(&panic_notifier_list, &cpld_panic_block);
	ravlet_reboot_registered = ravlet_panic_registered = 0;
	cpld_sysctl_unregister();
	return ret;
}

void ravlet_cleanup_module(void)
{
	/* the interrupts go before the queue they feed */
	fpga_pcie_exit_module();
	cpld_core_interrupt_destroy();
	if (ravlet_panic_registered)
		atomic_notifier_chain_unregister(&panic_notifier_list, &cpld_panic_block);
	if (ravlet_reboot_registered && unregister_reboot_notifier(&cpld_reboot_block))
		CPLD_ERR("Failed to unregister reboot callback\n");
	ravlet_reboot_registered = ravlet_panic_registered = 0;
	cpld_sysctl_unregister();
	CPLD_TRACE("module cleanup\n");
}

module_init(ravlet_init_module);
module_exit(ravlet_cleanup_module);

MODULE_LICENSE("GPL");
MODULE_VERSION("1.0");
MODULE_DESCRIPTION("IKV QVP CPLD driver");
