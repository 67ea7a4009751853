/*
 * pakvo: the forwarding-manager devices /dev/klif_rx and /dev/klif_tx.
 *
 * The manager reads one packet at a time from a device as a message (a
 * 32-byte head, the packet's leading header bytes and the first bytes of
 * its data) and later writes back a fix-up of the same layout. Between the
 * two the packet waits on the device's pending ring; fix-ups are matched to
 * packets by order. The write applies the fix-up in place, stamps TWAMP
 * timestamps when asked and hands the packet to the ring entry's callback.
 *
 * Message layout (big-endian, offsets from the start of the message):
 *   0 u8 version, 1 u8 reserved, 2 u16 blocks_len, 4 u32 route,
 *   8 u32 flags, 12 u32 reserved, 16 u32 cookie, 20 u32 length,
 *   24 u32 seq, 28 u32 twamp_ctl, 32 the blocks.
 */
#define KPKT_SRC "klif_dev"
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/fs.h>
#include <linux/fcntl.h>
#include <linux/kdev_t.h>
#include <linux/mutex.h>
#include <linux/poll.h>
#include <linux/sched.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/uaccess.h>
#include <linux/wait.h>
#include <asm/ioctl.h>

#include "kpkt.h"

#define VRIF_DEVICES 2
#define VRIF_MSG_HEAD 32
#define VRIF_MSG_MAX 255
#define VRIF_SEQ_MAX 7000
#define VRIF_DATA_PEEK 64
/* the largest fix-up taken: every message whose blocks fit the packet's
 * first particle (prepend and replacement bytes within one 512-byte
 * buffer, an echoed data block) is well below this */
#define VRIF_WRITE_MAX 4096

/* flags of a read message */
#define VRIF_RD_ASIC_HDR 1
#define VRIF_RD_QRH_HDR 2
#define VRIF_RD_DATA 4
/* flags of a written fix-up */
#define VRIF_WR_NEW_HDR 1
#define VRIF_WR_PREPEND 2
#define VRIF_WR_DATA 4
#define VRIF_WR_REPLACE 8

/* route word */
#define VRIF_ROUTE_QID(r) (((r) >> 27) & 0x1F)
#define VRIF_ROUTE_TX_ASIC(r) (((r) >> 25) & 0x3)
#define VRIF_ROUTE_MSGSRC(r) (((r) >> 21) & 0xF)
#define VRIF_ROUTE_DROP 0x00100000u

/* twamp_ctl of a fix-up */
#define VRIF_TWAMP_PAIR 0xDABCu
#define VRIF_TWAMP_AFTER_REPLACE 0xFABCDE00u

/* the quorp header: packet length at byte 6, total length at byte 8 */
#define VRIF_QRH_MIN 10

#define VRIF_IOC_CLEAR_STATS _IO('L', 0x20)
#define VRIF_IOC_GET_STATS _IOR('L', 0x22, u32)

struct vrif_nft {
	struct vrif_ring *to_mgr;       /* packets waiting to be read */
	struct vrif_ring *pending;      /* packets read, waiting for their fix-up */
	wait_queue_head_t vorn_mgr_wait_q;
	u32 mgr_wake;
	u32 open_count;
	u8 congestion;                  /* reads may release the receive thread */
	u32 seq;
};

struct vrif_cdev {
	struct vpkt_cdev cdev;
	struct vrif_nft nft;
	u32 cookie;                     /* of the next message read */
	/* the fix-up buffer, and the lock that keeps a fix-up's check and
	 * its application on the same pending packet */
	struct mutex write_lock;
	u8 write_buf[VRIF_WRITE_MAX];
};

static struct vrif_cdev vrif_cdevs[VRIF_DEVICES];
static const char *const vrif_dev_names[VRIF_DEVICES] = { "klif_rx", "klif_tx" };

extern "C" {
int vrif_opened;
}
static int vrif_rx_major, vrif_tx_major;
static dev_t vrif_devt[VRIF_DEVICES];
static DEFINE_MUTEX(vrif_ioctl_lock);

static inline u16 vrif_get_be16(const u8 *p)
{
	return (u16)(p[0] << 8 | p[1]);
}

static inline u32 vrif_get_be32(const u8 *p)
{
	return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | (u32)p[3];
}

static inline void vrif_put_be16(u8 *p, u16 v)
{
	p[0] = (u8)(v >> 8);
	p[1] = (u8)v;
}

static inline void vrif_put_be32(u8 *p, u32 v)
{
	p[0] = (u8)(v >> 24);
	p[1] = (u8)(v >> 16);
	p[2] = (u8)(v >> 8);
	p[3] = (u8)v;
}

/* ---- timestamps ---- */

void twamp_apply_egress_timestamp(u8 *buf, u32 offset)
{
	u32 ns = 0, sec = 0;
	u32 frac;

	if (!kelbe_read_hw_timestamp(0, &ns, &sec)) {
		printk(KERN_EMERG "%s: failing to read kelbe hw-timestamp!", __func__);
		return;
	}
	frac = (u32)(((u64)ns << 32) / 1000000000ULL);
	vrif_put_be32(buf + offset, sec);
	vrif_put_be32(buf + offset + 4, frac);
}

/* ---- record access ---- */

u32 vrif_is_open(u32 index)
{
	if (index < VRIF_DEVICES)
		return vrif_cdevs[index].nft.open_count;
	if (index == VRIF_DEVICES)
		return vrif_cdevs[0].nft.open_count + vrif_cdevs[1].nft.open_count;
	return 0;
}

struct vrif_cdev *vrif_get_cdev(u32 index)
{
	return index < VRIF_DEVICES ? &vrif_cdevs[index] : NULL;
}

/* The device node of device 0 or 1 once created, for the layer's sysfs
 * files. */
struct device *vrif_get_devnode(u32 index)
{
	if (index >= VRIF_DEVICES || !vrif_cdevs[index].cdev.created)
		return NULL;
	return vrif_cdevs[index].cdev.entry.devnode;
}

void wake_up_vorn_mgr(struct vrif_cdev *dev)
{
	if (!dev)
		return;
	dev->nft.mgr_wake = 1;
	wake_up_interruptible(&dev->nft.vorn_mgr_wait_q);
}

/* ---- file operations ---- */

static int vrif_open(struct inode *inode, struct file *file)
{
	unsigned int major = MAJOR(inode->i_rdev);
	struct vrif_cdev *dev;

	if (major && (int)major == vrif_rx_major)
		dev = &vrif_cdevs[0];
	else if (major && (int)major == vrif_tx_major)
		dev = &vrif_cdevs[1];
	else
		return -ENODEV;
	file->private_data = dev;
	dev->nft.open_count++;
	vrif_opened++;
	return 0;
}

static int vrif_release(struct inode *inode, struct file *file)
{
	struct vrif_cdev *dev = (struct vrif_cdev *)file->private_data;
	struct vrif_nft *nft;

	if (!dev)
		return 0;
	nft = &dev->nft;
	vrif_opened--;
	if (nft->open_count && --nft->open_count == 0) {
		vrif_ring_purge(nft->to_mgr);
		vrif_ring_purge(nft->pending);
		/* the receive thread may sleep on a ring that was full */
		if (nft->congestion)
			wake_up_congested_thread();
	}
	return 0;
}

static unsigned int vrif_poll(struct file *file, poll_table *wait)
{
	struct vrif_cdev *dev = (struct vrif_cdev *)file->private_data;
	unsigned int mask = 0;

	if (!dev)
		return 0;
	poll_wait(file, &dev->nft.vorn_mgr_wait_q, wait);
	if (!vrif_ring_empty(dev->nft.to_mgr))
		mask |= POLLIN | POLLRDNORM;
	if (!vrif_ring_full(dev->nft.pending))
		mask |= POLLOUT | POLLWRNORM;
	return mask;
}

/* A packet that cannot be shown to the manager: counted and freed. */
static ssize_t vrif_read_drop(struct vrif_nft *nft, struct vrif_particle *chain, u32 seq)
{
	vrif_stats[VRIF_STAT_MGR_DROPS]++;
	vrif_vpkt_freebuf(chain);
	nft->seq = seq;
	return 0;
}

static ssize_t vrif_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct vrif_cdev *dev = (struct vrif_cdev *)file->private_data;
	struct vrif_nft *nft;
	struct vrif_ring_slot e;
	struct vrif_particle *p, *q;
	u8 msg[VRIF_MSG_MAX];
	u32 off = VRIF_MSG_HEAD, flags = 0, length = 0, seq, n;

	if (!dev)
		return -EINVAL;
	nft = &dev->nft;
	nft->mgr_wake = 0;
	if (vrif_ring_empty(nft->to_mgr)) {
		if (file->f_flags & O_NONBLOCK)
			return -EAGAIN;
		if (!READ_ONCE(nft->mgr_wake) &&
		    wait_event_interruptible(nft->vorn_mgr_wait_q, READ_ONCE(nft->mgr_wake)))
			return -ERESTARTSYS;
		nft->seq = 0;
	}
	if (!vrif_ring_get(&e, nft->to_mgr))
		return 0;
	VPKT_ENTRY_TRACE();
	if (nft->congestion)
		wake_up_congested_thread();

	p = e.chain;
	if (!p)
		return -EINVAL;
	if (!p->lp_buf) {
		vrif_vpkt_freebuf(p);
		return 0;
	}

	memset(msg, 0, VRIF_MSG_HEAD);
	msg[0] = 1;
	vrif_put_be32(msg + 4, (p->q_id & 0x1F) << 27 | (e.msgsrc & 0xF) << 21);
	vrif_put_be32(msg + 16, dev->cookie++);
	seq = nft->seq;
	vrif_put_be32(msg + 24, seq);
	nft->seq = seq >= VRIF_SEQ_MAX ? 0 : seq + 1;

	switch (e.type) {
	case VRIF_TYPE_ASIC:
		if (p->len < VPKT_HDR_LEN) {
			printk(KERN_ALERT "vrif: Dropping invalid packet ...\n");
			return vrif_read_drop(nft, p, seq);
		}
		flags |= VRIF_RD_ASIC_HDR;
		memcpy(msg + off, p->lp_buf, VPKT_HDR_LEN);
		off += VPKT_HDR_LEN;
		for (q = p; q; q = q->next)
			length += q->len;
		length -= VPKT_HDR_LEN;
		p->lp_buf += VPKT_HDR_LEN;
		p->len -= VPKT_HDR_LEN;
		break;
	case VRIF_TYPE_QUORP: {
		u32 pkt_len, total, hdr_len;

		if (p->len < VRIF_QRH_MIN) {
			printk(KERN_ALERT "vrif: Dropping invalid packet ...\n");
			return vrif_read_drop(nft, p, seq);
		}
		pkt_len = vrif_get_be16(p->lp_buf + 6);
		total = vrif_get_be16(p->lp_buf + 8);
		/* the header must lie within the particle that holds it */
		if (pkt_len >= total || total - pkt_len > p->len) {
			printk(KERN_ALERT
			       "vrif: Invalid QRH Header info :: total_len (%d) / packet_len (%d)\n",
			       total, pkt_len);
			return vrif_read_drop(nft, p, seq);
		}
		hdr_len = total - pkt_len;
		if (off + 4 + hdr_len > VRIF_MSG_MAX) {
			printk(KERN_ALERT "vrif: Internal buffer too small\n");
			return vrif_read_drop(nft, p, seq);
		}
		flags |= VRIF_RD_QRH_HDR;
		vrif_put_be32(msg + off, hdr_len);
		memcpy(msg + off + 4, p->lp_buf, hdr_len);
		off += 4 + hdr_len;
		length = total;
		p->lp_buf += hdr_len;
		p->len -= hdr_len;
		break;
	}
	default:
		break;
	}

	n = p->len < VRIF_DATA_PEEK ? p->len : VRIF_DATA_PEEK;
	if (off + 2 + n > VRIF_MSG_MAX) {
		printk(KERN_ALERT "vrif: Internal buffer too small\n");
		return vrif_read_drop(nft, p, seq);
	}
	flags |= VRIF_RD_DATA;
	vrif_put_be16(msg + off, (u16)n);
	memcpy(msg + off + 2, p->lp_buf, n);
	off += 2 + n;

	vrif_put_be16(msg + 2, (u16)(off - VRIF_MSG_HEAD));
	vrif_put_be32(msg + 8, flags);
	vrif_put_be32(msg + 20, length);

	if (off > count) {
		printk(KERN_ALERT "vrif: vrif_read() - user buffer too small ...\n");
		vrif_stats[VRIF_STAT_MGR_DROPS]++;
		vrif_vpkt_freebuf(p);
		return 0;
	}
	if (copy_to_user(buf, msg, off)) {
		printk(KERN_ALERT "vrif: vrif_read() - copy_to_user failed ...\n");
		vrif_stats[VRIF_STAT_MGR_DROPS]++;
		vrif_vpkt_freebuf(p);
		return -EFAULT;
	}
	if (!vrif_ring_put(p, e.callback, e.msgsrc, e.type, nft->pending)) {
		printk(KERN_ALERT "vrif: vrif_read() - failed to put pak on fixup ring ...\n");
		vrif_stats[VRIF_STAT_MGR_DROPS]++;
		vrif_vpkt_freebuf(p);
		return 0;
	}
	if (vpkt_trace)
		printk(KERN_INFO "vrif: vrif_read() - sending data to user ...\n");
	return off;
}

/* A written fix-up, located in the kernel copy of the message. */
struct vrif_fixup {
	u32 route;
	u32 flags;
	u32 twamp_ctl;
	const u8 *asic_hdr;        /* 48 bytes */
	const u8 *prepend;
	u32 prepend_len;
	u32 strip, add;
	u8 *repl;                  /* add bytes */
};

/* Finds the blocks the flags announce; -EINVAL when one runs past the
 * written bytes. */
static int vrif_parse_fixup(struct vrif_fixup *fx, u8 *m, u32 count)
{
	u32 off = VRIF_MSG_HEAD, n;

	memset(fx, 0, sizeof(*fx));
	if (count < VRIF_MSG_HEAD)
		return -EINVAL;
	fx->route = vrif_get_be32(m + 4);
	fx->flags = vrif_get_be32(m + 8);
	fx->twamp_ctl = vrif_get_be32(m + 28);
	if (fx->flags & VRIF_WR_NEW_HDR) {
		if (count - off < VPKT_HDR_LEN)
			return -EINVAL;
		fx->asic_hdr = m + off;
		off += VPKT_HDR_LEN;
	}
	if (fx->flags & VRIF_WR_PREPEND) {
		if (count - off < 4)
			return -EINVAL;
		n = vrif_get_be32(m + off);
		off += 4;
		if (n > count - off)
			return -EINVAL;
		fx->prepend = m + off;
		fx->prepend_len = n;
		off += n;
	}
	if (fx->flags & VRIF_WR_DATA) {
		if (count - off < 2)
			return -EINVAL;
		n = vrif_get_be16(m + off);
		off += 2;
		if (n > count - off)
			return -EINVAL;
		off += n;
	}
	if (fx->flags & VRIF_WR_REPLACE) {
		if (count - off < 4)
			return -EINVAL;
		fx->strip = vrif_get_be16(m + off);
		fx->add = vrif_get_be16(m + off + 2);
		off += 4;
		if (fx->add > count - off)
			return -EINVAL;
		fx->repl = m + off;
	}
	return 0;
}

/* Bytes free in front of a particle's data within its buffer. */
static u32 vrif_headroom(const struct vrif_particle *p, const u8 *lp_buf)
{
	const u8 *h = (const u8 *)p->handle;

	if (!h || lp_buf < h || lp_buf >= h + VRIF_PARTICLE_SIZE)
		return 0;
	return (u32)(lp_buf - h);
}

/* Whether the fix-up stays within the first particle (p) and the new
 * header particle (hp, may be none): -EINVAL when it does not. */
static int vrif_check_fixup(const struct vrif_fixup *fx, const struct vrif_particle *p,
			    const struct vrif_particle *hp)
{
	const u8 *lp = p->lp_buf;
	u32 len = p->len, room = vrif_headroom(p, p->lp_buf), o;

	if ((fx->twamp_ctl >> 16) == VRIF_TWAMP_PAIR) {
		o = fx->twamp_ctl & 0xFF;
		if (o && o + 8 > len)
			return -EINVAL;
		o = (fx->twamp_ctl >> 8) & 0xFF;
		if (o && o + 8 > len)
			return -EINVAL;
	}
	if (fx->flags & VRIF_WR_REPLACE) {
		if (fx->strip > len)
			return -EINVAL;
		if (fx->add > fx->strip) {
			if (fx->add - fx->strip > room)
				return -EINVAL;
			lp -= fx->add - fx->strip;
		} else {
			lp += fx->strip - fx->add;
			/* data moved up to the buffer's end leaves no valid pointer */
			if (p->handle && lp >= (const u8 *)p->handle + VRIF_PARTICLE_SIZE)
				return -EINVAL;
		}
		len = len + fx->add - fx->strip;
		room = vrif_headroom(p, lp);
		if ((fx->twamp_ctl & 0xFFFFFF00u) == VRIF_TWAMP_AFTER_REPLACE &&
		    (fx->twamp_ctl & 0xFF) + 8 > len)
			return -EINVAL;
	}
	if (fx->flags & VRIF_WR_PREPEND) {
		if (hp)
			room = vrif_headroom(hp, hp->lp_buf);
		if (fx->prepend_len > room)
			return -EINVAL;
	}
	return 0;
}

static ssize_t vrif_do_write(struct vrif_cdev *dev, const char __user *buf, size_t count)
{
	struct vrif_nft *nft = &dev->nft;
	u8 *kbuf = dev->write_buf;
	struct vrif_ring_slot e, t;
	struct vrif_particle *p, *hp = NULL, *chain;
	struct vrif_fixup fx;
	u32 o, drop;

	if (!vrif_ring_peek(&e, nft->pending))
		return 0;
	if (!e.chain) {
		printk(KERN_ALERT "vrif: vrif_write() - no packet in queue entry\n");
		vrif_ring_get(&t, nft->pending);
		return -EINVAL;
	}
	if (count < VRIF_MSG_HEAD || count > VRIF_WRITE_MAX)
		return -EINVAL;
	if (copy_from_user(kbuf, buf, count))
		return -EFAULT;
	if (vrif_parse_fixup(&fx, kbuf, (u32)count))
		return -EINVAL;
	p = e.chain;
	if (fx.flags & VRIF_WR_NEW_HDR) {
		hp = vrif_get_rx_buf(1, 0);
		/* a particle without room for the header is as good as none */
		if (hp && (!hp->lp_buf || !hp->handle ||
			   hp->lp_buf + VPKT_HDR_LEN > (u8 *)hp->handle + VRIF_PARTICLE_SIZE)) {
			vrif_vpkt_freebuf(hp);
			hp = NULL;
		}
	}
	if (vrif_check_fixup(&fx, p, hp)) {
		if (hp)
			vrif_vpkt_freebuf(hp);
		return -EINVAL;
	}
	/* the writer's lock keeps the checked entry the oldest one */
	if (!vrif_ring_get(&t, nft->pending) || t.chain != p) {
		printk(KERN_ALERT "vrif: vrif_write() - no packet in queue entry\n");
		if (hp)
			vrif_vpkt_freebuf(hp);
		return -EINVAL;
	}

	p->q_id = VRIF_ROUTE_QID(fx.route);
	p->tx_asic = VRIF_ROUTE_TX_ASIC(fx.route);
	drop = fx.route & VRIF_ROUTE_DROP;
	if (drop) {
		if (vpkt_trace)
			printk(KERN_INFO "vrif: vrif_write() - vorn mgr drop packet ...\n");
		vrif_stats[VRIF_STAT_MGR_ASKED_DROPS]++;
	}

	if ((fx.twamp_ctl >> 16) == VRIF_TWAMP_PAIR) {
		o = fx.twamp_ctl & 0xFF;
		if (o)
			twamp_apply_egress_timestamp(p->lp_buf, o);
		o = (fx.twamp_ctl >> 8) & 0xFF;
		if (o)
			twamp_apply_egress_timestamp(p->lp_buf, o);
	}

	if (fx.flags & VRIF_WR_REPLACE) {
		if (fx.strip == fx.add && fx.strip >= 9 && fx.strip <= 71 &&
		    vrif_get_be32(fx.repl + fx.strip - 8) == VRIF_TWAMP_AFTER_REPLACE)
			twamp_apply_egress_timestamp(fx.repl, fx.strip - 8);
		if (fx.strip >= fx.add)
			p->lp_buf += fx.strip - fx.add;
		else
			p->lp_buf -= fx.add - fx.strip;
		p->len = p->len + fx.add - fx.strip;
		memcpy(p->lp_buf, fx.repl, fx.add);
		if ((fx.twamp_ctl & 0xFFFFFF00u) == VRIF_TWAMP_AFTER_REPLACE)
			twamp_apply_egress_timestamp(p->lp_buf, fx.twamp_ctl & 0xFF);
	}

	chain = p;
	if (hp) {
		p->flags &= ~VRIF_FIRST_PARTICLE;
		hp->flags |= VRIF_FIRST_PARTICLE;
		hp->tx_asic = p->tx_asic;
		hp->q_id = p->q_id;
		memcpy(hp->lp_buf, fx.asic_hdr, VPKT_HDR_LEN);
		hp->len = VPKT_HDR_LEN;
		hp->next = p;
		chain = hp;
	}

	if (fx.flags & VRIF_WR_PREPEND) {
		chain->lp_buf -= fx.prepend_len;
		chain->len += fx.prepend_len;
		memcpy(chain->lp_buf, fx.prepend, fx.prepend_len);
	}

	if (drop || !e.callback) {
		vrif_vpkt_freebuf(chain);
	} else {
		if (vpkt_trace)
			printk(KERN_INFO "vrif: vrif_write() - forwarding fixed pkt ...\n");
		e.callback(chain, VRIF_ROUTE_MSGSRC(fx.route));
	}
	return (ssize_t)count;
}

static ssize_t vrif_write(struct file *file, const char __user *buf, size_t count,
			  loff_t *ppos)
{
	struct vrif_cdev *dev = (struct vrif_cdev *)file->private_data;
	ssize_t r;

	VPKT_ENTRY_TRACE();
	if (!dev)
		return -EINVAL;
	mutex_lock(&dev->write_lock);
	r = vrif_do_write(dev, buf, count);
	mutex_unlock(&dev->write_lock);
	return r;
}

static long vrif_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	long r = 0;

	mutex_lock(&vrif_ioctl_lock);
	switch (cmd) {
	case VRIF_IOC_CLEAR_STATS:
		memset(vrif_stats, 0, sizeof(vrif_stats));
		break;
	case VRIF_IOC_GET_STATS:
		vrif_update_stats();
		if (copy_to_user((void __user *)arg, vrif_stats, sizeof(vrif_stats)))
			r = -EINVAL;
		break;
	default:
		break;
	}
	mutex_unlock(&vrif_ioctl_lock);
	return r;
}

static struct file_operations vrif_fops = {
	.owner = THIS_MODULE,
	.read = vrif_read,
	.write = vrif_write,
	.poll = vrif_poll,
	.unlocked_ioctl = vrif_ioctl,
	.open = vrif_open,
	.release = vrif_release,
};

/* ---- creation and removal ---- */

static int vrif_make_dev(u32 idx, struct vrif_ring *to_mgr, struct vrif_ring *pending,
			 u8 congestion)
{
	struct vrif_cdev *dev = &vrif_cdevs[idx];
	const char *name = vrif_dev_names[idx];
	dev_t devt;
	int major;

	if (alloc_chrdev_region(&devt, 0, 1, name) < 0) {
		printk(KERN_ALERT "VRIF: Can't register device\n");
		return -ENODEV;
	}
	vrif_devt[idx] = devt;
	major = (int)MAJOR(devt);

	/* the record is complete before its node can be opened */
	dev->nft.to_mgr = to_mgr;
	dev->nft.pending = pending;
	dev->nft.mgr_wake = 0;
	dev->nft.open_count = 0;
	dev->nft.seq = 0;
	init_waitqueue_head(&dev->nft.vorn_mgr_wait_q);
	dev->nft.congestion = congestion;
	mutex_init(&dev->write_lock);
	dev->cookie = 0;
	if (idx == 0)
		vrif_rx_major = major;
	else
		vrif_tx_major = major;

	if (!vpkt_create_cdev(&dev->cdev, name, major, &vrif_fops)) {
		printk(KERN_ALERT "VRIF: cannot create packet device\n");
		/* what the failed create holds goes with the region */
		vpkt_destroy_devicefs(&dev->cdev.entry);
		dev->cdev.created = 0;
		unregister_chrdev_region(devt, 1);
		vrif_devt[idx] = 0;
		if (idx == 0)
			vrif_rx_major = 0;
		else
			vrif_tx_major = 0;
		return -ENODEV;
	}
	return 0;
}

int vrif_nm_init(struct vrif_ring *rx_to_mgr, struct vrif_ring *tx_to_mgr,
		 struct vrif_ring *rx_pending, struct vrif_ring *tx_pending)
{
	VPKT_ENTRY_TRACE();
	if (!rx_to_mgr || !tx_to_mgr || !rx_pending || !tx_pending) {
		printk(KERN_ALERT "VRIF: Null fixup rings\n");
		return -ENODEV;
	}
	vrif_opened = 0;
	if (vrif_make_dev(0, rx_to_mgr, rx_pending, 1))
		return -ENODEV;
	if (vrif_make_dev(1, tx_to_mgr, tx_pending, 0))
		return -ENODEV;
	return 0;
}

void vrif_nm_release(void)
{
	u32 i;

	VPKT_ENTRY_TRACE();
	for (i = 0; i < VRIF_DEVICES; i++) {
		struct vrif_cdev *dev = &vrif_cdevs[i];

		if (dev->cdev.created) {
			vpkt_destroy_devicefs(&dev->cdev.entry);
			dev->cdev.created = 0;
		}
		if (vrif_devt[i]) {
			unregister_chrdev_region(vrif_devt[i], 1);
			vrif_devt[i] = 0;
		}
	}
	vrif_rx_major = vrif_tx_major = 0;
}
