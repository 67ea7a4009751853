/*
 * The AER root-port driver's probe and interrupt handler, changed for the
 * board: enabling a root port's error reporting runs the AER-enable fix-up
 * pass on the port, and a hook set by pci_aer_set_callbacks sees (and may
 * rewrite) every error source a root port reports before its status is
 * cleared. The rest of the driver is the platform's.
 */
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/init.h>
#include <linux/pci.h>
#include <linux/interrupt.h>
#include <linux/spinlock.h>
#include <linux/workqueue.h>
#include <linux/aerdrv.h>
#include <linux/vexmor_aer.h>

/* Called in the interrupt handler with interrupts off and the port's
 * error-source lock held: it must not sleep. */
static pci_aer_callback_t callbacks;

void pci_aer_set_callbacks(struct pci_aer_callbacks *record)
{
	WRITE_ONCE(callbacks, record->callback);
}

irqreturn_t aer_irq(int irq, void *context)
{
	struct pcie_device *pdev = (struct pcie_device *)context;
	struct aer_rpc *rpc = (struct aer_rpc *)get_service_data(pdev);
	pci_aer_callback_t hook;
	unsigned int status = 0, id = 0;
	unsigned long flags;
	int next, pos;

	(void)irq;
	pos = pci_find_ext_capability(pdev->port, PCI_EXT_CAP_ID_ERR);

	/* the status and source registers and the store move together */
	spin_lock_irqsave(&rpc->e_lock, flags);
	pci_read_config_dword(pdev->port, pos + PCI_ERR_ROOT_STATUS, &status);
	if (!(status & (PCI_ERR_ROOT_UNCOR_RCV | PCI_ERR_ROOT_COR_RCV))) {
		spin_unlock_irqrestore(&rpc->e_lock, flags);
		return IRQ_NONE;
	}

	pci_read_config_dword(pdev->port, pos + PCI_ERR_ROOT_ERR_SRC, &id);
	hook = READ_ONCE(callbacks);
	if (hook)
		hook(pdev->port, &id);
	pci_write_config_dword(pdev->port, pos + PCI_ERR_ROOT_STATUS, status);

	next = rpc->prod_idx + 1;
	if (next == AER_ERROR_SOURCES_MAX)
		next = 0;
	if (next == rpc->cons_idx) {
		/* the store is full: an error storm, this source is dropped */
		spin_unlock_irqrestore(&rpc->e_lock, flags);
		return IRQ_HANDLED;
	}
	rpc->e_sources[rpc->prod_idx].status = status;
	rpc->e_sources[rpc->prod_idx].id = id;
	rpc->prod_idx = (unsigned short)next;
	spin_unlock_irqrestore(&rpc->e_lock, flags);

	schedule_work(&rpc->dpc_handler);
	return IRQ_HANDLED;
}

static int aer_probe(struct pcie_device *dev)
{
	struct aer_rpc *rpc;
	int status;

	rpc = aer_alloc_rpc(dev);
	if (!rpc) {
		dev_printk(KERN_DEBUG, &dev->device, "alloc rpc failed\n");
		return -ENOMEM;
	}

	status = request_irq(dev->irq, aer_irq, IRQF_SHARED, "aerdrv", dev);
	if (status) {
		dev_printk(KERN_DEBUG, &dev->device, "request IRQ failed\n");
		aer_remove(dev);
		return status;
	}
	rpc->isr = 1;

	aer_enable_rootport(rpc);
	/* the board's fix-ups for a root port whose reporting is now on */
	pci_fixup_device(pci_fixup_aer_enable, dev->port);
	return 0;
}

static struct pcie_port_service_driver aerdriver = {
	.name = "aer",
	.probe = aer_probe,
	.remove = aer_remove,
	.port_type = PCI_EXP_TYPE_ROOT_PORT,
	.service = PCIE_PORT_SERVICE_AER,
	.driver = {},
};

static int __init aer_service_init(void)
{
	return pcie_port_service_register(&aerdriver);
}
device_initcall(aer_service_init);
