/*
 * ladmo: the front-panel LED of the management Ethernet port. The LED
 * follows the port's network-device events: lit while the port is up with
 * a full-duplex link, dark otherwise. It is bit 0x400 of board-controller
 * register 0x1C (clear = on), reached through zovp_cpldp, which points at
 * the dummy block until the FPGA driver publishes the real window.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/string.h>
#include <linux/netdevice.h>
#include <linux/notifier.h>
#include <linux/phy.h>
#include <asm/io.h>

#include <linux/vexmor_board.h>

#include "ladmo.h"

#define LEDPORT_REG 0x1C
#define LEDPORT_OFF 0x00000400 /* set: LED dark */

static int mgmt_intf;
module_param(mgmt_intf, int, 0);
MODULE_PARM_DESC(mgmt_intf, "Management interface for platfrom");

/* Unlocked read-modify-write of the LED register; zovp_cpldp is read at
 * each call, so writes follow the FPGA driver's window once it is set. */
static void ledport_set(bool on)
{
	u8 __iomem *cpld = zovp_cpldp;
	u32 v;

	if (!cpld)
		return;
	v = in_be32(cpld + LEDPORT_REG);
	if (on)
		v &= ~LEDPORT_OFF;
	else
		v |= LEDPORT_OFF;
	out_be32(cpld + LEDPORT_REG, v);
}

int ledport_netdev_event(struct notifier_block *nb, unsigned long event, void *ptr)
{
	struct net_device *dev = (struct net_device *)ptr;
	struct phy_device *phy;

	(void)nb;
	if (!dev)
		return NOTIFY_DONE;
	if (mgmt_intf == 3 && strncmp(dev->name, "eth3", 4)) {
		printk(KERN_INFO "ikv_port_led: not an eth3 port\n");
		return NOTIFY_DONE;
	}
	if (mgmt_intf == 1 && strncmp(dev->name, "eth1", 4)) {
		printk(KERN_INFO "ikv_port_led: not an eth1 port\n");
		return NOTIFY_DONE;
	}

	switch (event) {
	case NETDEV_UP:
		phy = dev->phydev;
		if (!phy)
			break;
		if (zovp_cpldp) {
			if (phy->link && phy->duplex == DUPLEX_FULL) {
				ledport_set(true);
				printk(KERN_INFO "ikv_port_led:Led ON\n");
			} else {
				ledport_set(false);
				printk(KERN_INFO "ikv_port_led:Led OFF\n");
			}
		}
		printk(KERN_INFO "ikv_port_led: NET event up\n");
		break;
	case NETDEV_DOWN:
		ledport_set(false);
		printk(KERN_INFO "ikv_port_led: NET event down\n");
		break;
	default:
		break;
	}
	return NOTIFY_DONE;
}

static struct notifier_block ledport_notifier = {
	.notifier_call = ledport_netdev_event,
};

static int ledport_init(void)
{
	int err;

	printk(KERN_NOTICE "ikv_port_led: loading\n");
	err = register_netdevice_notifier(&ledport_notifier);
	if (err) {
		printk(KERN_ALERT "ikv_port_led: Unable to register ledport notifier\n");
		return err;
	}
	printk(KERN_INFO "ikv_port_led: register netdevice notifier succeed\n");
	return 0;
}

static void ledport_exit(void)
{
	unregister_netdevice_notifier(&ledport_notifier);
	printk(KERN_INFO "ikv_port_led: exiting\n");
}

module_init(ledport_init);
module_exit(ledport_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Vexmor Ikv Mgmt  LED Port Control");
