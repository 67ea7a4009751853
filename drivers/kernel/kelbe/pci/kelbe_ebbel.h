/* The Ebbel event queues of kelbe_pci: MAC-learning entries and Ethernet
 * OAM words per ASIC, drained from the ASIC by the cause-22 tasklet or a
 * polling thread, read by user space through /dev/kelbemem. */
#pragma once
#include <linux/types.h>
#include <linux/spinlock.h>
#include <linux/wait.h>

#define KELBE_MAC_FIFO_LEN   256
#define KELBE_EOAM_FIFO_LEN  128
#define KELBE_EOAM_EMPTY     0xFFFFu

/* queue flags */
#define KELBE_FIFO_STARTED   0x1
#define KELBE_FIFO_HW_INTR   0x2
#define KELBE_FIFO_OVERFLOW  0x4

#define KELBE_EBBEL_INT_BIT  22

/* One MAC-cache entry as the ASIC holds it; the first two words both 0
 * mean empty. */
struct kelbe_mac_learning_entry {
	u32 w[8];
};

struct kelbe_mac_learning_fifo {
	spinlock_t spinlock;
	u8 asic;
	u8 flags;
	u32 rd_idx;
	u32 wr_idx;
	u32 overflow_cnt;
	u32 rd_wrap_cnt;
	u32 wr_wrap_cnt;
	struct kelbe_mac_learning_entry entries[KELBE_MAC_FIFO_LEN];
};

struct kelbe_eoam_intr_fifo {
	spinlock_t spinlock;
	u8 asic;
	u8 flags;
	u32 rd_idx;
	u32 wr_idx;
	u32 overflow_cnt;
	u32 rd_wrap_cnt;
	u32 wr_wrap_cnt;
	u32 entries[KELBE_EOAM_FIFO_LEN];
};

/* ioctl 50 of /dev/kelbemem: where the words go, how many at most */
struct kelbe_eoam_read_req {
	u32 buf;
	u32 count;
};

/* One ASIC's reader side of /dev/kelbemem. */
struct kelbe_iomem_asic_data {
	u8 asic;
	u8 ready;
	u8 event;
	wait_queue_head_t sleep_q;
};

extern "C" {
extern struct kelbe_mac_learning_fifo g_kelbe_mac_learning_fifo[4];
extern struct kelbe_eoam_intr_fifo g_kelbe_eoam_intr_fifo[4];
extern u32 g_kelbe_mac_learning_polling_only_mode;
extern u32 vorn_mac_learning_wait_msecs;

int kelbe_mac_learning_fifo_start(u32 asic);
int kelbe_eoam_intr_fifo_start(u32 asic);
/* bytes stored (a multiple of 32), or -EFAULT with nothing taken */
ssize_t kelbe_mac_learning_fifo_read(u32 asic, char __user *buf, size_t len);
/* req already copied in (NULL: none); 4 x the words stored, or -EFAULT
 * with nothing taken */
long kelbe_eoam_intr_fifo_read(u32 asic, const struct kelbe_eoam_read_req *req);
void kelbe_mac_learning_set_polling_mode(unsigned long mode);
void kelbe_mac_learning_flush(unsigned long mode);
void kelbe_mac_learning_wake_kthread_if_in_polling_mode(unsigned long value);
void kelbe_ebbel_intr_enable(u32 asic);

/* kelbe_iomem.cpp */
void kelbe_iomem_wake_select(u32 asic);
}
