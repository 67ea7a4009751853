/*
 * kelbe_pci: the PCI core of the Kelbe forwarding ASICs. What other modules
 * (the packet driver pakvo) see of it: the per-ASIC record, the ASIC
 * count, the interrupt-callback registry and the hardware timestamp.
 */
#pragma once
#include <linux/types.h>
#include <linux/spinlock.h>

#include "kqx_devicefs.h"

struct pci_dev;

#define KELBE_MAX_ASICS 4
#define KELBE_MAX_INT_BITS 28

/* Interrupt registers in the ASIC's control/status block (BAR 0). */
#define KELBE_REG_INT_STATUS   0x200
#define KELBE_REG_INT_MASK     0x204
#define KELBE_REG_INT_MASK_SET 0x208
#define KELBE_REG_INT_MASK_CLR 0x20C

/* One ASIC. Records at or above no_of_kelbes stay zero. */
struct kelbe_pci_dev {
	s32 asic;                        /* index 0..3, minor of /dev/kelbepci<asic> */
	char name[16];                   /* "kelbepci<asic>" */
	struct pci_dev *pdev;            /* the device last probed into this slot */
	u32 mmio_start;                  /* BAR 0 start; 0xFFFFFFFF: slot free */
	u32 mmio_len;                    /* BAR 0 length the slot requires */
	struct devicefs_entry kelbe_cdev;
	spinlock_t pci_lock;
	u32 ctrl_len;
	u32 ctrl_phys;
	void __iomem *ctrl_regs;         /* control/status mapping; none unless bound */
	u32 bound;                       /* 1 from a completed probe to its remove */
};

/* One interrupt callback; the registry keeps its own copy. */
struct kelbe_int_cb {
	void (*handler)(int asic, u32 int_status);
	u32 bit;                         /* cause bit 0..27 */
	u32 mask;                        /* 1 << bit, filled by the registry */
	struct kelbe_int_cb *next;
};

/* A sample of the ASIC clock. */
struct kelbe_hw_timestamp {
	u32 ns;
	u32 sec;
};

#ifdef __cplusplus
extern "C" {
#endif
extern s32 no_of_kelbes;
struct kelbe_pci_dev *kelbe_pci_dev_get(u32 asic);
/* 1 after storing a sample, 0 when a pointer is missing or the ASIC is
 * absent (outputs untouched). */
int kelbe_read_hw_timestamp(int asic, u32 *ns, u32 *sec);
/* 1 when registered (or the handler of an already registered bit
 * replaced), 0 for a bit above 27 or a missing handler. Process context.
 * The caller unmasks its causes itself;
 * a signalled cause stays masked until its owner writes its bit to
 * KELBE_REG_INT_MASK_CLR. */
int kelbe_register_int_cb(struct kelbe_int_cb *cb);
/* Removes the callback of bit; when it returns, no interrupt handler of
 * any bound ASIC is still running, so the callback cannot be called any
 * more. 1 when a record was removed, 0 otherwise. May sleep. */
int kelbe_unregister_int_cb(u32 bit);
#ifdef __cplusplus
}
#endif
