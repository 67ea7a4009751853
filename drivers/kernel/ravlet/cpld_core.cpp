/*
 * ravlet core: CPLD register access, the ioctl registry and entry checks of
 * /dev/cpld, the board interrupt event queue, the version and event ioctls,
 * and the panic/reboot action.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/types.h>
#include <linux/io.h>
#include <linux/fs.h>
#include <linux/poll.h>
#include <linux/slab.h>
#include <linux/mempool.h>
#include <linux/list.h>
#include <linux/uaccess.h>
#include <linux/capability.h>
#include <linux/notifier.h>

#include "ravlet.h"
#include "ravlet_board.h"
#include "rp_controls.h"
#include "cpld_generic.h"
#include "cpld_ha.h"

/* ------------------------------------------------------------------ */
/* Register access                                                     */
/* ------------------------------------------------------------------ */

u8 __iomem *cpld_iomem;
DEFINE_SPINLOCK(cpld_lock);

static u32 cpld_be_read(const volatile void __iomem *addr)
{
	/* in_be32: barrier before, and the load completes before we go on */
	return in_be32((const volatile u32 __iomem *)addr);
}

// The registers are big-endian: value is given in CPU order and out_be32 stores it most
// significant byte first.
static void cpld_be_write(volatile void __iomem *addr, u32 value)
{
	out_be32((volatile u32 __iomem *)addr, value);
}

// The initializer is positional, so read has to stay ahead of write.
const struct cpld_file_ops cpld_fops_be = {
	cpld_be_read,
	cpld_be_write,
};
// cpld_read and cpld_write go through this pointer, so pointing it at another table changes how
// registers are accessed without touching the callers.
const struct cpld_file_ops *cpld_file_ops = &cpld_fops_be;

u32 cpld_read(const volatile void __iomem *addr)
{
	return cpld_file_ops->read(addr);
}

void cpld_write(volatile void __iomem *addr, u32 value)
{
	cpld_file_ops->write(addr, value);
}

/* ------------------------------------------------------------------ */
/* Ioctl registry                                                      */
/* ------------------------------------------------------------------ */

cpld_ioctl_fn ioctl_hash[256];
// Held by unlocked_cpld_ioctl across the entry checks, the handler and the dispatcher. It is a
// mutex because handlers copy to user memory, which may sleep.
DEFINE_MUTEX(ioctl_mutex);

// Files the handler under the low byte of cmd, so 0x40047AD8 lands in slot 0xD8 = 216, and
// commands that differ just in size or direction share a slot. A taken slot is logged and then
// overwritten: the last registration wins, and the result is 0 either way.
int cpld_core_add_ioctl(unsigned int cmd, cpld_ioctl_fn fn)
{
	if (ioctl_hash[cmd & 0xFF])
		CPLD_ERR("cpld_core_add_ioctl: func %p overwrited cmd %d\n", (void *)fn, (int)cmd);
	ioctl_hash[cmd & 0xFF] = fn;
	return 0;
}

// Takes a full command or a bare number, since the low byte alone counts. Clearing an empty slot
// changes nothing.
int cpld_core_remove_ioctl(unsigned int cmd)
{
	ioctl_hash[cmd & 0xFF] = NULL;
	return 0;
}

// Runs the handler of cmd's slot. A handler may itself return 0, so *found, not the return value,
// tells the caller whether one ran.
int cpld_core_process_ioctl(unsigned int cmd, unsigned long arg, int *found)
{
	cpld_ioctl_fn fn = ioctl_hash[cmd & 0xFF];

	if (!fn) {
		*found = 0;
		return 0;
	}
	*found = 1;
	return fn(arg);
}

/* Handler sets. Each set adds the handlers of its role that this build
 * carries; the registry set-up below removes again what a route processor
 * does not use, and the rest of the commands go to the dispatcher. */
void cpld_core_subscribe_ioctls(void)
{
	cpld_core_add_ioctl(CPLD_IOCGCPRESETREASON, cpld_core_ioctl_get_reset_reason);
	cpld_core_add_ioctl(CPLD_IOCTCPMAGICCOOKIE, cpld_core_ioctl_set_magic_cookie);
	cpld_core_add_ioctl(CPLD_IOCGCPMAGICCOOKIE, cpld_core_ioctl_get_magic_cookie);
	cpld_core_add_ioctl(CPLD_IOCGCPSTATUS, cpld_core_ioctl_get_status);
	cpld_core_add_ioctl(CPLD_IOCTCPCONTROLENABLE, cpld_core_ioctl_control_enable);
	cpld_core_add_ioctl(CPLD_IOCTCPCONTROLDISABLE, cpld_core_ioctl_control_disable);
	cpld_core_add_ioctl(CPLD_IOCGCPLESTATUS, cpld_core_ioctl_led_status);
	cpld_core_add_ioctl(CPLD_IOCGCPDEBUGSTATUS, cpld_core_ioctl_debug_status);
	cpld_core_add_ioctl(CPLD_IOCTCPDEBUGOUTSET, cpld_core_ioctl_debug_out_set);
}

void cpld_core_subscribe_non_rp_ioctls(void)
{
	cpld_core_add_ioctl(CPLD_IOCGCPCONTROL, cpld_core_ioctl_control_status);
}

void cpld_ioctl_rp_subscribe_ioctls(void)
{
	cpld_core_add_ioctl(CPLD_IOCGRPCARDINTERRUPTMASKSTATUS,
			    cpld_ioctl_rp_card_interrupt_mask_status);
	cpld_core_add_ioctl(CPLD_IOCGRPTOLVINTERRUPTSTATUS, cpld_ioctl_rp_tolv_interrupt_status);
	cpld_core_add_ioctl(CPLD_IOCTRPTOLVLNKSTSET, cpld_ioctl_rp_tolv_link_state_set);
	cpld_core_add_ioctl(CPLD_IOCTRPTOLVSTATE, cpld_ioctl_rp_tolv_state);
	cpld_core_add_ioctl(CPLD_IOCTRPTOLVBPLOCKSTATE, cpld_ioctl_rp_tolv_backplane_lock_state);
	cpld_core_add_ioctl(CPLD_IOCTRPCHASSISCONTROLENABLE, cpld_ioctl_rp_chassis_control_enable);
	cpld_core_add_ioctl(CPLD_IOCTRPCHASSISCONTROLDISABLE, cpld_ioctl_rp_chassis_control_disable);
	cpld_core_add_ioctl(CPLD_IOCGRPALARMCONTROLSTATUS, cpld_ioctl_rp_alarm_control_status);
	cpld_core_add_ioctl(CPLD_IOCGRPIRQSTATUS, cpld_ioctl_rp_irq_status);
	cpld_core_add_ioctl(CPLD_IOCTRPHASWITCHOVER, cpld_ioctl_rp_ha_switchover);
}

void cpld_ioctl_fp_subscribe_ioctls(void)
{
	/* no forwarding-processor command stays in a route processor's
	 * registry */
}

// Both ends are included: 134 to 138 clears five slots.
static void cpld_core_remove_range(unsigned int first, unsigned int last)
{
	unsigned int nr;

	for (nr = first; nr <= last; nr++)
		cpld_core_remove_ioctl(nr);
}

/* The registry of a route processor: the shared sets, less what the board
 * does not use, and the board's own GPS and clock handlers. A slot is the
 * command's number alone, so every number left here hides the
 * dispatcher's commands of that number. */
void cpld_core_registry_setup(void)
{
	// Removed after the shared and route processor sets are added, so these numbers are cleared
	// whichever set filled them. Unless a later set adds it back, a command such as 187 then finds
	// an empty slot and goes on to cpld_ioctl_dispatch.
	static const u8 rp_unused[] = {
		215, 220, 219, 218, 192, 193, 194, 195, 196, 183, 184, 185, 186,
		143, 144, 145, 180, 181, 182, 213, 214, 187, 188, 189, 190, 191,
		209, 210, 211, 203, 204, 205, 206, 198, 200, 201, 197,
	};
	unsigned int i;

	// The order matters because additions and removals act on the same slots. The first two ranges
	// are cleared before the route processor set is added and so cannot strike its handlers, while
	// the later removals can.
	cpld_core_subscribe_ioctls();
	cpld_core_subscribe_non_rp_ioctls();
	cpld_core_remove_range(134, 138);
	cpld_core_remove_range(146, 148);
	cpld_ioctl_rp_subscribe_ioctls();
	for (i = 0; i < ARRAY_SIZE(rp_unused); i++)
		cpld_core_remove_ioctl(rp_unused[i]);
	cpld_ioctl_fp_subscribe_ioctls();
	cpld_core_remove_range(169, 179);
	cpld_core_remove_range(166, 168);
	// Last, so that no removal above can take out the board's own handlers.
	cpld_rp_controls_subscribe_ioctls();
}

/* ------------------------------------------------------------------ */
/* /dev/cpld ioctl entry                                               */
/* ------------------------------------------------------------------ */

#define CPLD_IOC_TYPE 'z'
#define CPLD_IOC_NR_FIRST 109
#define CPLD_IOC_DIR_OUT 0x40000000u /* the driver writes to the caller */
#define CPLD_IOC_DIR_IN 0x80000000u  /* the driver reads from the caller */

long cpld_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	// For 0x40047AD8 this gives type 0x7A ('z'), number 0xD8 = 216 and size 4, with the
	// direction-out bit set. The size has 13 bits because the top three bits hold the direction.
	unsigned int type = (cmd >> 8) & 0xFF;
	unsigned int nr = cmd & 0xFF;
	unsigned int size = (cmd >> 16) & 0x1FFF;
	struct cpld_context *ctx;
	int found;
	int ret;

	if (type != CPLD_IOC_TYPE) {
		CPLD_ERR("invalid ioctl type: type=%d number=%d\n", type, nr);
		return -ENOTTY;
	}
	if (nr < CPLD_IOC_NR_FIRST) {
		CPLD_ERR("invalid ioctl number: type=%d number=%d\n", type, nr);
		return -ENOTTY;
	}
	// Privilege is settled before the argument is looked at or a handler runs.
	if (!capable(CAP_SYS_ADMIN)) {
		CPLD_NOTICE("cpld ioctl invalid permission\n");
		return -EPERM;
	}
	// Commands with neither direction bit skip both range checks, as their argument need not be an
	// address. access_ok tests just the address range; a page that cannot be written shows up
	// later, when copy_to_user fails in the handler.
	if ((cmd & CPLD_IOC_DIR_OUT) && !access_ok(VERIFY_WRITE, (void __user *)arg, size)) {
		CPLD_ERR("address not writeable\n");
		return -EFAULT;
	}
	if ((cmd & CPLD_IOC_DIR_IN) && !access_ok(VERIFY_READ, (void __user *)arg, size)) {
		CPLD_ERR("address not readable\n");
		return -EFAULT;
	}
	// cpld_open stores the context and cpld_release clears it. Its dev is a copy of the device
	// pointer taken at open, so a node opened while that pointer was null is refused here.
	ctx = file ? (struct cpld_context *)file->private_data : NULL;
	if (!ctx) {
		CPLD_ERR("invalid context\n");
		return -ENODEV;
	}
	if (!ctx->dev) {
		CPLD_ERR("invalid device\n");
		return -ENODEV;
	}
	// ret has a meaning only when found is set, so found is tested first.
	ret = cpld_core_process_ioctl(cmd, arg, &found);
	if (found)
		return ret;
	CPLD_TRACE("ioctl not found in subscribed list: type=%d number=%d\n", type, nr);
	return cpld_ioctl_dispatch(cmd, arg);
}

long unlocked_cpld_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	long ret;

	mutex_lock(&ioctl_mutex);
	ret = cpld_ioctl(file, cmd, arg);
	mutex_unlock(&ioctl_mutex);
	return ret;
}

/* The board's kernel is 32-bit and never calls the compat entry; it runs
 * the entry directly, without the ioctl mutex. */
long cpld_ioctl32(struct file *file, unsigned int cmd, unsigned long arg)
{
	return cpld_ioctl(file, cmd, arg);
}

/* Virtual-FRU nodes: the holder of each, and their wait queues. */
struct cpld_context *cpld_virtual_cc_ctx;
struct cpld_context *cpld_virtual_fp_ctx;
// Guards the two holder pointers above and the event field of the contexts they point to.
DEFINE_SPINLOCK(cpld_virtual_ctx_lock);
DECLARE_WAIT_QUEUE_HEAD(cpld_virtual_cc_user_sleep_q);
DECLARE_WAIT_QUEUE_HEAD(cpld_virtual_fp_user_sleep_q);

/* ------------------------------------------------------------------ */
/* Event queue                                                         */
/* ------------------------------------------------------------------ */

struct kmem_cache *cpld_interrupt_cache;
mempool_t *cpld_interrupt_pool;
// Events in order of arrival, oldest at the head. The list is changed and its head looked up under
// cpld_interrupt_status_lock.
LIST_HEAD(cpld_interrupt_queue);
DEFINE_SPINLOCK(cpld_interrupt_status_lock);
DECLARE_WAIT_QUEUE_HEAD(cpld_user_sleep_q);

// Sets up the slab cache and, on top of it, a pool that keeps `reserved` events allocated in
// advance, so that an event can still be recorded when an atomic allocation from the slab fails.
// On -ENOMEM nothing is left behind and both pointers are null.
int cpld_core_interrupt_create(int reserved)
{
	cpld_interrupt_cache = kmem_cache_create("cpld", sizeof(struct cpld_interrupt_event), 0,
						 SLAB_HWCACHE_ALIGN, NULL);
	if (!cpld_interrupt_cache)
		return -ENOMEM;
	cpld_interrupt_pool = mempool_create_slab_pool(reserved, cpld_interrupt_cache);
	if (!cpld_interrupt_pool) {
		kmem_cache_destroy(cpld_interrupt_cache);
		cpld_interrupt_cache = NULL;
		return -ENOMEM;
	}
	return 0;
}

// Frees the queued events, then the pool, then the cache. A null pool means there is nothing to
// tear down, so a second call returns at once.
void cpld_core_interrupt_destroy(void)
{
	struct cpld_interrupt_event *ev, *tmp;
	unsigned long flags;
	LIST_HEAD(drained);

	if (!cpld_interrupt_pool)
		return;
	spin_lock_irqsave(&cpld_interrupt_status_lock, flags);
	// The whole queue moves to a private list under the lock, which leaves the freeing to run with
	// interrupts enabled.
	list_splice_init(&cpld_interrupt_queue, &drained);
	spin_unlock_irqrestore(&cpld_interrupt_status_lock, flags);
	list_for_each_entry_safe(ev, tmp, &drained, list) {
		list_del(&ev->list);
		mempool_free(ev, cpld_interrupt_pool);
	}
	// The events had to go back first, because a mempool must have its elements returned before it
	// is destroyed. The cache goes last, since the pool's reserve is allocated from it.
	mempool_destroy(cpld_interrupt_pool);
	cpld_interrupt_pool = NULL;
	kmem_cache_destroy(cpld_interrupt_cache);
	cpld_interrupt_cache = NULL;
}

// Appends an event with the register values taken by the caller. With no pool or no memory the
// event is dropped and the caller is not told. Waking the pollers is left to the caller.
void cpld_core_interrupt_enqueue(u32 kind, u32 status, u32 extra)
{
	struct cpld_interrupt_event *ev;
	unsigned long flags;

	spin_lock_irqsave(&cpld_interrupt_status_lock, flags);
	// GFP_ATOMIC because the spinlock is held with interrupts off, where sleeping is forbidden.
	ev = cpld_interrupt_pool ? (struct cpld_interrupt_event *)
		mempool_alloc(cpld_interrupt_pool, GFP_ATOMIC) : NULL;
	if (ev) {
		ev->kind = kind;
		ev->status = status;
		ev->extra = extra;
		// Set by hand, since pool memory comes back with whatever its last user left in it.
		ev->consumed = 0;
		list_add_tail(&ev->list, &cpld_interrupt_queue);
		CPLD_TRACE("cpld e: %p %d %08X\n", (void *)ev, kind, status);
	}
	spin_unlock_irqrestore(&cpld_interrupt_status_lock, flags);
}

// Looks at the oldest event without removing it, or returns null when the queue is empty. The
// queue keeps ownership: the pointer is valid until the event is dequeued or the queue is
// destroyed.
struct cpld_interrupt_event *cpld_core_interrupt_current(void)
{
	struct cpld_interrupt_event *ev;
	unsigned long flags;

	spin_lock_irqsave(&cpld_interrupt_status_lock, flags);
	ev = list_first_entry_or_null(&cpld_interrupt_queue, struct cpld_interrupt_event, list);
	spin_unlock_irqrestore(&cpld_interrupt_status_lock, flags);
	return ev;
}

// Unlinks ev and returns it to the pool, so the caller must not use it afterwards. Null is
// accepted, which lets the result of cpld_core_interrupt_current be passed straight in even when
// the queue was empty.
void cpld_core_interrupt_dequeue(struct cpld_interrupt_event *ev)
{
	unsigned long flags;

	if (!ev)
		return;
	spin_lock_irqsave(&cpld_interrupt_status_lock, flags);
	// Traced ahead of the free, because the line reads the event's fields.
	CPLD_TRACE("cpld d: %p %d %08X\n", (void *)ev, ev->kind, ev->status);
	list_del(&ev->list);
	mempool_free(ev, cpld_interrupt_pool);
	spin_unlock_irqrestore(&cpld_interrupt_status_lock, flags);
}

/* Poll of /dev/cpld: readable while an event is queued. */
unsigned int cpld_poll(struct file *file, struct poll_table_struct *wait)
{
	struct cpld_context *ctx = file ? (struct cpld_context *)file->private_data : NULL;

	if (!ctx) {
		CPLD_ERR("null context passed poll\n");
		return POLLERR;
	}
	// The caller is put on the wait queue before the event queue is examined, so an event that
	// arrives in between still wakes it.
	poll_wait(file, &cpld_user_sleep_q, wait);
	// Polling takes nothing: the node stays readable until the event is dequeued, even after 216
	// has marked it consumed.
	return cpld_core_interrupt_current() ? (POLLIN | POLLRDNORM) : 0;
}

/* ------------------------------------------------------------------ */
/* Event ioctls                                                        */
/* ------------------------------------------------------------------ */

/* 216: the kind of the head event; the head is marked consumed. */
int cpld_ioctl_rp_irq_status(unsigned long arg)
{
	// An empty queue is no error. The caller then gets four zero bytes and a return of 0, and must
	// read the record to learn that nothing was pending. An event of an unlisted kind gives the
	// same zeros.
	struct cpld_irq_status st = { 0, 0, 0, 0 };
	struct cpld_interrupt_event *ev;

	CPLD_TRACE("CPLD_IOCGRPIRQSTATUS\n");
	ev = cpld_core_interrupt_current();
	if (ev) {
		// This mark is what lets 202 answer from the event's saved status instead of the live
		// register.
		ev->consumed = 1;
		CPLD_TRACE("cpld q: %p %d %08X\n", (void *)ev, ev->kind, ev->status);
		switch (ev->kind) {
		case CPLD_EVENT_LOCAL:
			st.local = 1;
			break;
		case CPLD_EVENT_CHASSIS:
			st.chassis = 1;
			break;
		case CPLD_EVENT_CARD:
			st.card = 1;
			break;
		case CPLD_EVENT_TOLV:
			st.tolv = 1;
			break;
		}
	}
	if (copy_to_user((void __user *)arg, &st, sizeof(st)))
		return -EFAULT;
	return 0;
}

/* Link state (bits 8-11 of the TOLV register) to its three link flags. */
const s8 link_state_tbl[16][3] = {
	{ -1, -1, -1 }, { -1, -1, -1 }, { 0, 0, 0 }, { 0, 0, 1 },
	{ 1, 0, 0 },    { 1, 0, 1 },    { -1, -1, -1 }, { -1, -1, -1 },
	{ -1, -1, -1 }, { -1, -1, -1 }, { 0, 1, 0 }, { 0, 1, 1 },
	{ 1, 1, 0 },    { 1, 1, 1 },    { -1, -1, -1 }, { -1, -1, -1 },
};

/* 202: TOLV interrupt status, from a consumed TOLV head or the register. */
int cpld_ioctl_rp_tolv_interrupt_status(unsigned long arg)
{
	struct cpld_tolv_status st;
	struct cpld_interrupt_event *ev;
	unsigned long flags;
	const s8 *link;
	u32 v;

	CPLD_TRACE("CPLD_IOCGRPTOLVINTERRUPTSTATUS\n");
	if (zovp_gbdtype != ZOVP_BDTYPE_RP)
		return -EINVAL;
	ev = cpld_core_interrupt_current();
	// A consumed TOLV head supplies the value saved when the event was queued, which may differ
	// from the register by now. With another head, or one not yet reported by 216, the register is
	// read, and just that path needs the mapping.
	if (ev && ev->consumed && ev->kind == CPLD_EVENT_TOLV) {
		v = ev->status;
	} else {
		if (!cpld_iomem)
			return -ENODEV;
		spin_lock_irqsave(&cpld_lock, flags);
		v = cpld_read(cpld_reg(CPLD_REG_TOLVINT_STATUS));
		spin_unlock_irqrestore(&cpld_lock, flags);
	}
	// The mask keeps the index within the 16 rows. State 5 gives 1, 0, 1; a row of -1 reaches the
	// caller as three 0xFF bytes through the casts below.
	link = link_state_tbl[(v >> 8) & 0xF];
	// Worked example: v = 0x00020D05 has bits 0 and 2 set, so bytes 0 and 1 are 1 and bytes 2 to 4
	// are 0. State 0xD makes bytes 5 to 7 all 1, and bits 16-17 make byte 9 equal to 2.
	st.byte[0] = v & 1;
	st.byte[1] = (v >> 2) & 1;
	st.byte[2] = (v >> 3) & 1;
	st.byte[3] = (v >> 4) & 1;
	st.byte[4] = (v >> 5) & 1;
	st.byte[5] = (u8)link[0];
	st.byte[6] = (u8)link[1];
	st.byte[7] = (u8)link[2];
	st.byte[8] = (v >> 13) & 1;
	st.byte[9] = (v >> 16) & 3;
	st.byte[10] = (v >> 18) & 3;
	st.byte[11] = (v >> 20) & 1;
	st.byte[12] = (v >> 24) & 3;
	st.byte[13] = (v >> 26) & 3;
	st.byte[14] = (v >> 28) & 1;
	st.byte[15] = (v >> 30) & 1;
	st.byte[16] = (v >> 31) & 1;
	if (copy_to_user((void __user *)arg, &st, sizeof(st)))
		return -EFAULT;
	return 0;
}

/* ------------------------------------------------------------------ */
/* Version (129)                                                       */
/* ------------------------------------------------------------------ */

static u8 cpld_bcd2bin(u8 v)
{
	// 0x25 becomes 5 + 2 * 10 = 25. Digits are not checked; the largest input, 0xFF, gives 15 +
	// 150 = 165 and still fits a byte.
	return (u8)((v & 0x0F) + (v >> 4) * 10);
}

// Maps the board type to the class number reported by 129; 0 stands for an unlisted type. The
// model and platform lookups depend on these numbers: 1 selects the platform table, while 2 and 3
// select the model rules.
static u32 cpld_board_class(void)
{
	switch (zovp_gbdtype) {
	case CPLD_BOARD_RP:
		return 1;
	case CPLD_BOARD_FP:
		return 2;
	case CPLD_BOARD_CC:
		return 3;
	case CPLD_BOARD_CC2:
		return 5;
	default:
		return 0;
	}
}

// Class 2 looks the subtype up in the table, so subtype 7 gives 9. Class 3 reports subtypes 4, 8
// and 9 unchanged. The rest gives 0, which for class 3 is also the answer for subtype 0.
static u32 cpld_fp_cc_model(u32 board_class)
{
	static const struct { u8 subtype, code; } fp_codes[] = {
		{ 1, 2 }, { 2, 3 }, { 3, 1 }, { 4, 4 }, { 7, 9 }, { 8, 10 }, { 11, 45 }, { 12, 44 },
	};
	u32 sub = (u32)zovp_subtype;
	unsigned int i;

	if (board_class == 2) {
		for (i = 0; i < ARRAY_SIZE(fp_codes); i++)
			if (fp_codes[i].subtype == sub)
				return fp_codes[i].code;
		return 0;
	}
	if (board_class == 3)
		return (sub == 0 || sub == 4 || sub == 8 || sub == 9) ? sub : 0;
	return 0;
}

static u32 cpld_rp_platform(void)
{
	// Subtypes are 16 bits wide here because 257 and 258 do not fit a byte. Codes may repeat:
	// subtypes 7 and 9 both give 11. No code is 0, so a result of 0 means that the subtype is not
	// listed.
	static const struct { u16 subtype; u8 code; } rp_codes[] = {
		{ 0, 1 }, { 1, 2 }, { 2, 3 }, { 3, 4 }, { 5, 7 }, { 6, 9 }, { 7, 11 }, { 8, 13 },
		{ 9, 11 }, { 10, 8 }, { 11, 10 }, { 13, 14 }, { 14, 5 }, { 15, 6 }, { 16, 15 },
		{ 17, 16 }, { 18, 19 }, { 19, 21 }, { 20, 21 }, { 21, 13 }, { 22, 22 }, { 23, 23 },
		{ 24, 24 }, { 25, 25 }, { 26, 28 }, { 27, 29 }, { 28, 30 }, { 29, 26 }, { 30, 37 },
		{ 31, 34 }, { 32, 31 }, { 33, 33 }, { 34, 27 }, { 35, 35 }, { 36, 36 }, { 37, 17 },
		{ 39, 32 }, { 40, 39 }, { 41, 18 }, { 43, 42 }, { 44, 43 }, { 45, 44 }, { 46, 45 },
		{ 47, 46 }, { 56, 51 }, { 257, 20 }, { 258, 41 },
	};
	u32 sub = (u32)zovp_subtype;
	unsigned int i;

	for (i = 0; i < ARRAY_SIZE(rp_codes); i++)
		if (rp_codes[i].subtype == sub)
			return rp_codes[i].code;
	return 0;
}

int cpld_core_ioctl_get_version(unsigned long arg)
{
	struct cpld_version ver;
	u32 v;

	CPLD_TRACE("CPLD_IOCGVERSION\n");
	if (!cpld_iomem)
		return -ENODEV;
	// The structure is copied out whole, so it is cleared first to keep stack contents out of
	// bytes that are not assigned.
	memset(&ver, 0, sizeof(ver));
	v = cpld_read(cpld_reg(CPLD_REG_VERSION));
	// The low byte is passed on raw and the other three are decoded from BCD: 0x24101503 gives 3,
	// 15, 10, 24.
	ver.version[0] = v & 0xFF;
	ver.version[1] = cpld_bcd2bin((v >> 8) & 0xFF);
	ver.version[2] = cpld_bcd2bin((v >> 16) & 0xFF);
	ver.version[3] = cpld_bcd2bin((v >> 24) & 0xFF);
	ver.board_class = cpld_board_class();
	ver.model = cpld_fp_cc_model(ver.board_class);
	ver.rp_platform = ver.board_class == 1 ? cpld_rp_platform() : 0;
	ver.flag = zovp_bdtype == 64 ? 1 : 0;
	if (copy_to_user((void __user *)arg, &ver, sizeof(ver)))
		return -EFAULT;
	return 0;
}

/* ------------------------------------------------------------------ */
/* Panic and reboot                                                    */
/* ------------------------------------------------------------------ */

u32 bypass_reboot_notification;

/* Runs on the panic path: no lock may be taken here. */
int cpld_core_rp_panic_reboot(struct notifier_block *nb, unsigned long action, void *data)
{
	(void)nb;
	(void)action;
	(void)data;
	CPLD_TRACE("==RECEIVED PANIC/REBOOT NOTIFICATION==\n");
	CPLD_TRACE("Setting TOLV state bits to non-participate\n");
	// The OR sets the own-state bits and writes the others back as read. The mapping is tested
	// because the notifier may run when the registers are not mapped.
	if (cpld_iomem)
		cpld_write(cpld_reg(CPLD_REG_TOLVINT_STATUS),
			   cpld_read(cpld_reg(CPLD_REG_TOLVINT_STATUS)) | CPLD_TOLV_OWN_STATE_MASK);
	CPLD_TRACE("==RECEIVED PANIC/REBOOT NOTIFICATION==\n");
	// The bypass skips just the CP_READY step; the TOLV state has been written by now.
	if (bypass_reboot_notification == CPLD_BYPASS_REBOOT_NOTIFICATION) {
		printk("\0011==PANIC/REBOOT ACTIONS BYPASSED AT USER REQUEST==\n");
		return 0;
	}
	CPLD_TRACE("Deasserting CP_READY bit\n");
	if (cpld_iomem)
		cpld_write(cpld_reg(CPLD_REG_RESET_CONTROL),
			   cpld_read(cpld_reg(CPLD_REG_RESET_CONTROL)) & ~CPLD_CP_READY);
	// 0 is NOTIFY_DONE, so the rest of the notifier chain still runs.
	return 0;
}

int cpld_core_panic_reboot(struct notifier_block *nb, unsigned long action, void *data)
{
	return cpld_core_rp_panic_reboot(nb, action, data);
}

// Two blocks for one callback, because a notifier block carries its chain's next link and can sit
// on one chain at a time. Priority -1 places it after notifiers of the default priority 0.
struct notifier_block cpld_panic_block = { cpld_core_panic_reboot, NULL, -1 };
struct notifier_block cpld_reboot_block = { cpld_core_panic_reboot, NULL, -1 };
