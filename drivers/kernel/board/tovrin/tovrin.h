#pragma once
/* tovrin: brings a hot-inserted interface module on PCIe domain 2 in
 * (/proc/im_rescan) and takes it out again (/proc/im_remove). */
struct pci_bus;

#define IM_DOMAIN 2
#define IM_ROOT_BUS 4
#define IM_BUS 5
#define IM_DEVICE_NAME "0002:05:00.0"

#ifdef __cplusplus
extern "C" {
#endif
/* Removes 0002:05:00.0 through its sysfs file; 1. */
int talun_pcie_im_exit_func(void);
/* Retrains the PCIe link of the port at device/function of bus. */
void pex_retrain_link(struct pci_bus *bus, int device, int function);
#ifdef __cplusplus
}
#endif
