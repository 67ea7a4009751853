#pragma once
/*
 * kqx_traps_mod: the machine-check trap logger. A registry of four
 * machine-check handlers and their dispatcher, the module's own handlers
 * (the board watchdog through the machine-check pin, checks in the Fennow
 * device's window), ring logs of machine-check records, and their
 * character device, ioctls, /proc dump and sysctl.
 *
 * Records and counters are kept in the processor's byte order and reach
 * user space as 32-bit big-endian words (the board's own order).
 */
#include <linux/types.h>
#include <linux/timer.h>
#include <linux/wait.h>
#include <asm/ptrace.h>

#define KQXT_VERSION_MAJOR 0
#define KQXT_VERSION_MINOR 0
#define KQXT_VERSION_PATCH 6
#define KQXT_MAJOR 205
#define KQXT_NMINORS 256
#define KQXT_NLOG 8
#define KQXT_LOG_SIZE 256
#define KQXT_NHDLR 4
#define KQXT_NERR 24
#define KQXT_NINFO 64

/* kqxt_dbg */
#define KQXT_DBG_LOG_ALL 0x80000000   /* Fennow: log every check, no filter */
#define KQXT_DBG_L2_NONFATAL 0x40000000
#define KQXT_DBG_PANIC 0x08000000
#define KQXT_DBG_HW_MCHK 0x02000000
#define KQXT_DBG_WDT_DUMP 0x01000000
#define KQXT_DBG_FLOG_BITS 0x003F0000 /* copied into kqxt_flog[1] at load */
#define KQXT_DBG_WRITE 0x00001000
#define KQXT_DBG_READ 0x00000800
#define KQXT_DBG_OPEN 0x00000400
#define KQXT_DBG_V2P 0x00000020
#define KQXT_DBG_HWINIT 0x00000008
#define KQXT_DBG_ENTRY 0x00000004

/* kqxt_flog flags */
#define KQXT_FLOG_NOOVERWRITE 0x00200000
#define KQXT_FLOG_RET8 0x00100000
#define KQXT_FLOG_SKIP 0x00080000
#define KQXT_FLOG_KERNEL 0x00040000
#define KQXT_FLOG_USER 0x00020000
#define KQXT_FLOG_MODE 0x00010000

/* kqxt_flags */
#define KQXT_F_REGISTERED 0x1
#define KQXT_F_LOADED 0x2
#define KQXT_F_HW_MCHK 0x4

/* kqxt_info words */
#define KQXT_I_READ 8
#define KQXT_I_WRITE 11
#define KQXT_I_ENTRY 14
#define KQXT_I_FENNOW 16
#define KQXT_I_FENNOW_DROP 17
#define KQXT_I_SRAM 18
#define KQXT_I_SRAM_DROP 19
#define KQXT_I_BUSY 37

/* ioctl numbers (command 0x80044D00 + number, type 'M') */
#define KQXT_IOC_TYPE 'M'
#define KQXT_IOC_MAXNR 30
#define KQXT_IOC(nr) (0x80044D00u + (nr))
#define KQXT_IOC_GETSTA KQXT_IOC(0x13)
#define KQXT_IOC_CLRSTAT KQXT_IOC(0x14)

struct kqxt_mchk_entry {        /* 88 bytes */
	u32 flags;              /* the handler's argument; 0: an empty record */
	u32 ret;
	u32 tbu, tbl;
	u32 tsec, tnsec;
	u32 mcaru, mcar;
	u32 msr, mcsr, mcsrr0, mcsrr1;
	u32 nip;
	u32 pnip;               /* NIP's physical address */
	u32 code;               /* the word at NIP */
	u32 pcode;              /* the same word through the direct mapping */
	u32 current_task;
	u32 pid;
	char name[16];
};

struct kqxt_htlog_entry {       /* 116 bytes */
	struct kqxt_mchk_entry base;
	u32 hedr, heier, hecdr, hecsr, hec_0_r, hec_1_r, hec_2_r;
};

struct kqxt_sram_entry {        /* 388 bytes */
	struct kqxt_mchk_entry base;
	u32 gpr[32];
	u32 pgpr[32];           /* their translations */
	u32 l2ctl, l2bar0, l2captdatah, l2captdatal, l2captecc, l2errdet, l2errdis, l2errinten,
		l2errattr, l2erraddrh, l2erraddrl;
};

struct kqxt_mchk_rec {          /* 56 bytes, the entry read of minor 1 */
	u32 tbu, tbl, tsec, tnsec, mcaru, mcar, msr, mcsr, mcsrr0, pid;
	char name[16];
};

struct kqxt_flog {
	u32 flags;
	u16 rindx;
	u16 windx;
	u16 size;               /* entries; 0: no log */
	void *entry;
};

struct kqxt_getsta_req {        /* 16 bytes */
	u32 err;                /* user address of 96 bytes */
	u32 info;               /* user address of 256 bytes */
	u32 unused[2];
};

/* one open record per minor 0 to 7 */
struct mt_ldev {
	u16 open;
	u16 flags;              /* 0x0001 busy, 0x0008 and 0x0010 set at open */
	u32 fword;              /* bit 0 set by read */
	dev_t dev;
	struct file *file;
	int wake;               /* 2 when the timer woke readers */
	u32 reads;
	struct kqxt_flog *flog;
	struct timer_list timer;
	wait_queue_head_t wq;
};
#define MT_LDEV_BUSY 0x0001
#define MT_LDEV_OPENED 0x0008
#define MT_LDEV_WAKE 0x0010

typedef int (*kqxt_mchk_fn)(struct pt_regs *regs, int arg);

#ifdef __cplusplus
extern "C" {
#endif
extern kqxt_mchk_fn ko_kqx_mchk_hdlr[KQXT_NHDLR];
extern u32 kqx_mchk;
extern u32 *k_kqx_mchk;
extern u32 kqxt_dbg, kqxt_dbg1;
extern u32 kqxt_flags, kqxt_cpurev, kqxt_type, kqxt_memvtlb;
extern struct kqxt_flog kqxt_flog[KQXT_NLOG];
extern struct kqxt_mchk_entry mt_mchk[KQXT_LOG_SIZE];
extern struct kqxt_htlog_entry mt_htlog[KQXT_LOG_SIZE];
extern struct kqxt_sram_entry mt_mchk_sram[KQXT_LOG_SIZE];
extern u32 kqxt_err[KQXT_NERR];
extern u32 kqxt_info[KQXT_NINFO];
extern struct mt_ldev mt_ldev[KQXT_NLOG];
extern const u64 mchk_low, mchk_hi;

int kqxt_mchk_register(kqxt_mchk_fn fn, int index);
int kqxt_mchk_deregister(kqxt_mchk_fn fn, int index);
int ko_kqx_mchk(struct pt_regs *regs, int arg);
int kqxt_hw_mchk(struct pt_regs *regs, int arg);
int kqx_fennow_mchk(struct pt_regs *regs, int arg);
void mt_mchk_savbase(struct kqxt_mchk_entry *rec, struct pt_regs *regs, int arg);
void mt_mchk_savregs(u32 *area, struct pt_regs *regs);
u32 kqxt_v2p(u32 vaddr);
void kqxt_mchk_hw_init(void);
void kqxt_set_memvtlb(void);

long unlocked_kqxt_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
long kqxt_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
int kqxt_do_kqxt_dbg(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
		     loff_t *ppos);
#ifdef __cplusplus
}
#endif
