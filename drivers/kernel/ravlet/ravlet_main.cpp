/*
 * ravlet module start and stop.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/err.h>
#include <linux/notifier.h>
#include <linux/platform_device.h>

#include "ravlet.h"
#include "ravlet_board.h"
#include "ravlet_devicefs.h"
#include "fpga_pcie.h"
#include "cpld_dev.h"
#include "rp_controls.h"
#include "cpld_ha.h"

// Loads and unloads the CPLD driver as one kernel module. Init takes its resources in a fixed
// order: sysctl entries, panic and reboot notifiers, three platform devices, the platform driver,
// then the FPGA part and the ioctl registry. A failure up to the driver's probe jumps to a label
// that releases what was taken before it, in reverse order. The outcome of the probe reaches init
// through cpld_probe_result, not through the return value of the registration.
extern "C" int ravlet_init_module(void);
extern "C" void ravlet_cleanup_module(void);

// Record which registrations succeeded, so that removal leaves alone a block that never got onto
// its chain. A failed registration is logged and does not stop the load.
static int ravlet_panic_registered;
static int ravlet_reboot_registered;

static struct platform_device *cpld_device_add(const char *name, const struct resource *res,
					       unsigned int nres)
{
	struct platform_device *pdev = platform_device_register_simple(name, PLATFORM_DEVID_NONE,
									res, nres);

	// Registration reports failure as an error pointer; folding that to NULL lets init and
	// cpld_device_del work with a plain null test.
	return IS_ERR_OR_NULL(pdev) ? NULL : pdev;
}

static void cpld_device_del(struct platform_device **pdev)
{
	if (*pdev) {
		// Clearing the pointer afterwards makes a second call for the same device do nothing.
		platform_device_unregister(*pdev);
		*pdev = NULL;
	}
}

static void cpld_notifiers_remove(void)
{
	if (ravlet_panic_registered)
		atomic_notifier_chain_unregister(&panic_notifier_list, &cpld_panic_block);
	if (ravlet_reboot_registered && unregister_reboot_notifier(&cpld_reboot_block))
		CPLD_ERR("Failed to unregister reboot callback\n");
	ravlet_panic_registered = 0;
	ravlet_reboot_registered = 0;
}

int ravlet_init_module(void)
{
	int ret;

	CPLD_TRACE("cpld qvp module init\n");
	cpld_sysctl_register();

	/* the identity data as the kernel handed them over; the FPGA probe
	 * below refreshes them from the CPLD */
	if (zovp_gbdtype != CPLD_BOARD_RP) {
		CPLD_ERR("unknown board type\n");
		ret = -ERESTARTSYS;
		goto err_sysctl;
	}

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

	cpld_platform_dev = cpld_device_add("cpld", cpld_resources, CPLD_PLATFORM_NRES);
	if (!cpld_platform_dev) {
		CPLD_ERR("device register failed\n");
		ret = -ERESTARTSYS;
		goto err_notifiers;
	}
	cpld_virtual_cc_dev = cpld_device_add("cpld-virtual-cc", NULL, 0);
	if (!cpld_virtual_cc_dev) {
		CPLD_ERR("virtual CC device register failed\n");
		ret = -ERESTARTSYS;
		goto err_cpld_dev;
	}
	cpld_virtual_fp_dev = cpld_device_add("cpld-virtual-fp", NULL, 0);
	if (!cpld_virtual_fp_dev) {
		CPLD_ERR("virtual FP device register failed\n");
		ret = -ERESTARTSYS;
		goto err_cc_dev;
	}

	// Registering a platform driver succeeds even if no device binds, so the result starts as a
	// failure and a probe that never ran is not taken for success.
	cpld_probe_result = -ENODEV;
	ret = platform_driver_register(&cpld_drv);
	if (ret) {
		CPLD_ERR("driver register failed\n");
		goto err_fp_dev;
	}
	/* without a bound device there are no nodes and no event queue */
	if (cpld_probe_result || !cpld_interrupt_pool) {
		ret = cpld_probe_result ? cpld_probe_result : -ENODEV;
		CPLD_ERR("driver probe failed: %d\n", ret);
		// The driver itself did register, so it has to go here; the labels below only delete
		// devices, notifiers and sysctl entries.
		platform_driver_unregister(&cpld_drv);
		goto err_fp_dev;
	}

	/* without an FPGA the module still loads; register ioctls then
	 * answer -ENODEV */
	fpga_pcie_init_module();

	cpld_core_registry_setup();

	// 0x40 is request bit 6: subtype 30 turns it into a choice of 1PPS source, other subtypes into
	// bit 6 of control register 0.
	if (cpld_iomem)
		cpld_ioctl_qvp_control_0_enable(0x40);
	return 0;

// The labels fall through, so a jump to one also runs the releases below it.
err_fp_dev:
	cpld_device_del(&cpld_virtual_fp_dev);
err_cc_dev:
	cpld_device_del(&cpld_virtual_cc_dev);
err_cpld_dev:
	cpld_device_del(&cpld_platform_dev);
err_notifiers:
	cpld_notifiers_remove();
err_sysctl:
	cpld_sysctl_unregister();
	return ret;
}

void ravlet_cleanup_module(void)
{
	/* the interrupts go before the queue they feed */
	fpga_pcie_exit_module();
	cpld_core_interrupt_destroy();
	cpld_notifiers_remove();
	cpld_sysctl_unregister();
	platform_driver_unregister(&cpld_drv);
	cpld_device_del(&cpld_virtual_cc_dev);
	cpld_device_del(&cpld_virtual_fp_dev);
	cpld_device_del(&cpld_platform_dev);
	/* the mux-reset hook's own window; pelwick, its only caller, is gone */
	cpld_ha_exit();
	CPLD_TRACE("module cleanup\n");
}

module_init(ravlet_init_module);
module_exit(ravlet_cleanup_module);

MODULE_LICENSE("GPL");
MODULE_VERSION("1.0");
MODULE_DESCRIPTION("IKV QVP CPLD driver");
MODULE_SOFTDEP("pre: hartel");
