// Packet sockets (AF_PACKET: SOCK_RAW, SOCK_DGRAM and the old SOCK_PACKET)
// bound to a device and a link-layer protocol, with a TPACKET_V2 receive
// ring and round-robin fanout groups. On VRF-16 devices a socket that
// serves an instance (inst_num, inst_id) receives only packets whose
// lookup key names it; outside modules ask whether a binding is taken.
#include <linux/kernel.h>
#include <linux/export.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/capability.h>
#include <linux/uaccess.h>
#include <linux/rcupdate.h>
#include <linux/rculist.h>
#include <linux/netdevice.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/mutex.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <net/l3_pkt_info.h>

// Delivers received link-layer packets to sockets, either as buffers on the receive queue or as
// frames copied into a ring. The network core calls a socket's prot_hook: packet_create picks its
// function, packet_do_bind sets its protocol and device, and packet_set_ring switches it between
// queue and ring delivery. Joining a fanout group takes the socket's own hook off the core's list,
// and the group's hook then calls the function of one member per packet. The running bit records
// whether a socket is hooked and holds the reference that goes with it. Release unhooks first,
// waits for receivers, and only then frees the queue and the ring.
#define PACKET_FANOUT_MAX 256

// A group is found by (net, id) on fanout_list and lives as long as sk_ref is above zero. Its
// prot_hook copies type and device from the first member, and later members must have the same two
// values.
struct packet_fanout {
	struct net *net;
	// Members fill arr[0] to arr[num_members - 1] without gaps, so the receive path can index by a
	// number below this count. fanout_release keeps it so by moving the last entry into the freed
	// slot.
	unsigned int num_members;
	u16 id;
	u8 type;
	// Index of the member whose turn is next; it can briefly be at or above num_members after a
	// member has left.
	atomic_t rr_cur;
	struct list_head list;
	struct sock *arr[PACKET_FANOUT_MAX];
	atomic_t sk_ref;
	struct packet_type prot_hook;
};

// The ring is one contiguous buffer of frame_nr slots of frame_size bytes. Slot i starts at buf +
// i * frame_size, and buf is null while no ring is set.
struct packet_ring {
	char *buf;
	unsigned int frame_size;
	unsigned int frame_nr;
	// Next slot the receive path will try to fill, from 0 to frame_nr - 1; ring_lock is held while
	// a receiver reads and advances it.
	unsigned int head;
};

struct packet_sock {
	struct sock sk;                 /* first: a packet sock is a sock */
	// Non-null while the socket is a group member. The register and unregister helpers then leave
	// the core's list alone, because the group's hook does the listening.
	struct packet_fanout *fanout;
	struct packet_ring rx_ring;
	// Starts as TPACKET_V1, yet packet_set_ring accepts only TPACKET_V2, so PACKET_VERSION has to
	// be set before a ring is requested.
	int tp_version;
	int ifindex;
	// Protocol in network byte order. It is kept here so that a bind that names no protocol can
	// reuse it.
	__be16 num;
	// Set while the socket is hooked, by its own hook or through its group. It pairs with one
	// sock_hold, so hooking twice or unhooking twice must not change the count.
	unsigned int running:1;
	spinlock_t bind_lock;
	spinlock_t ring_lock;
	struct mutex pg_vec_lock;
	/* the instance this socket serves on VRF-16 devices; (0, 0) all */
	u32 inst_num;
	u32 inst_id;
	// Its af_packet_priv points back at the socket, which is how the receive functions find their
	// socket. Its dev holds a device reference when it is not null.
	struct packet_type prot_hook;
};

static inline struct packet_sock *pkt_sk(const struct sock *sk)
{
	// The cast works because sk is the first member of packet_sock, so both pointers have the same
	// address.
	return (struct packet_sock *)sk;
}

// Guards fanout_list and the membership changes of the groups on it; the receive path does not
// take it.
static DEFINE_MUTEX(fanout_mutex);
static LIST_HEAD(fanout_list);

static int packet_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
		      struct net_device *orig_dev);
static int packet_rcv_spkt(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
			   struct net_device *orig_dev);
static int tpacket_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
		       struct net_device *orig_dev);

/* The VRF whose devices select packet sockets by instance. */
#define PACKET_INST_VRF 16

/*
 * The instance filter: on a VRF-16 device a socket serving an instance
 * takes only packets whose key is exactly (inst_num, inst_id).
 */
static bool packet_inst_mismatch(const struct packet_sock *po, const struct net_device *dev,
				 const struct sk_buff *skb)
{
	const struct sk_lookup_key *key = &skb->l3.l3_info.key;

	// One non-zero half is enough to turn the filter on. A socket set to (0, 5) accepts the key
	// (0, 5) and refuses (1, 5), while (0, 0) accepts every key.
	if (dev_net(dev)->vrfid != PACKET_INST_VRF || (!po->inst_num && !po->inst_id))
		return false;
	return key->inst != po->inst_num || key->id != po->inst_id;
}

/* ---- hooks ---- */

static void __register_prot_hook(struct sock *sk)
{
	struct packet_sock *po = pkt_sk(sk);

	if (!po->running) {
		if (po->fanout) {
			/* the group's hook serves every member */
		} else {
			dev_add_pack(&po->prot_hook);
		}
		// The hook keeps a pointer to the socket, so it owns a reference for as long as running is
		// set.
		sock_hold(sk);
		po->running = 1;
	}
}

static void register_prot_hook(struct sock *sk)
{
	__register_prot_hook(sk);
}

/* Called with bind_lock held; drops it around the wait for readers when
 * sync is set. */
static void __unregister_prot_hook(struct sock *sk, bool sync)
{
	struct packet_sock *po = pkt_sk(sk);

	// Cleared before the lock can be dropped below, so that anyone who takes bind_lock during the
	// wait sees the socket as unhooked and does not unhook it a second time.
	po->running = 0;
	if (!po->fanout)
		__dev_remove_pack(&po->prot_hook);
	// A plain decrement is enough, since the caller's own reference keeps the count above zero and
	// no free can be due here.
	atomic_dec(&sk->sk_refcnt);

	if (sync) {
		// synchronize_net sleeps, which is not allowed under a spinlock. Callers that pass sync
		// must therefore expect that other holders of bind_lock ran in between.
		spin_unlock(&po->bind_lock);
		synchronize_net();
		spin_lock(&po->bind_lock);
	}
}

static void unregister_prot_hook(struct sock *sk, bool sync)
{
	struct packet_sock *po = pkt_sk(sk);

	if (po->running)
		__unregister_prot_hook(sk, sync);
}

bool packet_sk_hooked(const struct sock *sk)
{
	return pkt_sk(sk)->running;
}

/* ---- fanout ---- */

static struct sock *fanout_demux_lb(struct packet_fanout *f, struct sk_buff *skb, unsigned int num)
{
	// The read and the later set are two steps, so two CPUs may pick the same member. That only
	// makes the rotation less even.
	unsigned int cur = (unsigned int)atomic_read(&f->rr_cur);
	unsigned int next = cur + 1 >= num ? 0 : cur + 1;

	(void)skb;
	atomic_set(&f->rr_cur, next);
	// The modulo matters when the group has shrunk since cur was stored. With cur 3 and num 2,
	// next becomes 0 and this packet goes to arr[1] instead of past the end.
	return f->arr[cur % num];
}

static int packet_rcv_fanout(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
			     struct net_device *orig_dev)
{
	struct packet_fanout *f = (struct packet_fanout *)pt->af_packet_priv;
	// Read once, so that the check for an empty group and the index computed from it use the same
	// number.
	unsigned int num = f->num_members;
	struct packet_sock *po;
	struct sock *sk;

	if (!net_eq(dev_net(dev), f->net) || !num) {
		kfree_skb(skb);
		return 0;
	}

	sk = fanout_demux_lb(f, skb, num);
	po = pkt_sk(sk);
	/* The chosen member alone: a packet of another instance is dropped. */
	if (packet_inst_mismatch(po, dev, skb)) {
		kfree_skb(skb);
		return 0;
	}

	// Passing the member's own hook lets the usual receive functions work unchanged, since they
	// take their socket from its af_packet_priv. Ownership of skb passes to that function.
	return po->prot_hook.func(skb, dev, &po->prot_hook, orig_dev);
}

static int fanout_add(struct sock *sk, u16 id, u16 type_flags)
{
	struct packet_sock *po = pkt_sk(sk);
	struct packet_fanout *f, *match;
	// Only the low byte is the type. The high byte of type_flags is dropped here and has no
	// effect.
	u8 type = type_flags & 0xff;
	int err;

	if (type != PACKET_FANOUT_LB)
		return -EINVAL;
	// Joining needs a hooked socket: its hook supplies the type and device of a new group, and its
	// own entry is removed from the core's list below.
	if (!po->running)
		return -EINVAL;
	if (po->fanout)
		return -EALREADY;

	mutex_lock(&fanout_mutex);
	match = NULL;
	list_for_each_entry(f, &fanout_list, list) {
		// Ids are separate per namespace, so the same id in two namespaces gives two groups.
		if (f->id == id && net_eq(f->net, sock_net(sk))) {
			match = f;
			break;
		}
	}
	err = -EINVAL;
	if (match && match->type != type)
		goto out;
	if (!match) {
		err = -ENOMEM;
		match = (struct packet_fanout *)kzalloc(sizeof(*match), GFP_KERNEL);
		if (!match)
			goto out;
		match->net = sock_net(sk);
		match->id = id;
		match->type = type;
		atomic_set(&match->rr_cur, 0);
		INIT_LIST_HEAD(&match->list);
		atomic_set(&match->sk_ref, 0);
		match->prot_hook.type = po->prot_hook.type;
		match->prot_hook.dev = po->prot_hook.dev;
		match->prot_hook.func = packet_rcv_fanout;
		match->prot_hook.af_packet_priv = match;
		// The group's hook goes live before it has a member. packet_rcv_fanout frees the packets
		// that arrive in that gap, because num_members is still 0.
		dev_add_pack(&match->prot_hook);
		list_add(&match->list, &fanout_list);
	}
	err = -EINVAL;
	// A new group passes this test by construction. For an existing one it keeps out sockets bound
	// to another protocol or device, which get -EINVAL.
	if (match->type == type && match->prot_hook.type == po->prot_hook.type &&
	    match->prot_hook.dev == po->prot_hook.dev) {
		err = -ENOSPC;
		// The array has 256 entries, so the 256th member still fits and the next one gets -ENOSPC.
		if (atomic_read(&match->sk_ref) < PACKET_FANOUT_MAX) {
			spin_lock(&po->bind_lock);
			/* the socket's own hook gives way to the group's */
			__dev_remove_pack(&po->prot_hook);
			po->fanout = match;
			// The slot is filled before the count is raised. In the other order a receiver could
			// index an entry that is not set yet.
			match->arr[match->num_members] = sk;
			match->num_members++;
			atomic_inc(&match->sk_ref);
			spin_unlock(&po->bind_lock);
			// Waits for receivers that may still be running from the socket's own hook, which was
			// taken off without waiting.
			synchronize_net();
			err = 0;
		}
	}
out:
	mutex_unlock(&fanout_mutex);
	return err;
}

static void fanout_release(struct sock *sk)
{
	struct packet_sock *po = pkt_sk(sk);
	struct packet_fanout *f = po->fanout;
	unsigned int i;

	if (!f)
		return;
	mutex_lock(&fanout_mutex);
	for (i = 0; i < f->num_members; i++)
		if (f->arr[i] == sk)
			break;
	if (i < f->num_members) {
		// The last member takes the freed slot, so order is not kept. Removing A from {A, B, C}
		// leaves {C, B}; removing the last member copies the slot onto itself.
		f->arr[i] = f->arr[f->num_members - 1];
		f->num_members--;
	}
	po->fanout = NULL;
	if (atomic_dec_and_test(&f->sk_ref)) {
		list_del(&f->list);
		// dev_remove_pack waits until no receiver can still be using the hook, which has to happen
		// before the group that contains it is freed.
		dev_remove_pack(&f->prot_hook);
		kfree(f);
	}
	mutex_unlock(&fanout_mutex);
}

/* ---- receive ---- */

/* The old SOCK_PACKET receive. */
static int packet_rcv_spkt(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
			   struct net_device *orig_dev)
{
	struct sock *sk = (struct sock *)pt->af_packet_priv;

	(void)orig_dev;
	if (skb->pkt_type == PACKET_LOOPBACK)
		goto out;

	/* Instance selection on VRF-16 devices. */
	if (packet_inst_mismatch(pkt_sk(sk), dev, skb))
		goto out;

	if (!net_eq(dev_net(dev), sock_net(sk)))
		goto out;

	// A shared buffer is replaced by a private clone, since the header push below changes it. On
	// failure the helper has already released the original, hence the jump past kfree_skb.
	skb = skb_share_check(skb, GFP_ATOMIC);
	if (skb == NULL)
		goto oom;
	skb_dst_drop(skb);
	// Moves data back to the link-layer header, so the reader gets the whole frame; for plain
	// Ethernet this is 14 bytes.
	skb_push(skb, skb->data - skb_mac_header(skb));
	if (sock_queue_rcv_skb(sk, skb) == 0)
		return 0;

out:
	kfree_skb(skb);
oom:
	return 0;
}

static int packet_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
		      struct net_device *orig_dev)
{
	struct sock *sk;
	struct packet_sock *po;

	(void)orig_dev;
	if (skb->pkt_type == PACKET_LOOPBACK)
		goto drop;

	sk = (struct sock *)pt->af_packet_priv;
	po = pkt_sk(sk);

	/* Instance selection on VRF-16 devices. */
	if (packet_inst_mismatch(po, dev, skb))
		goto drop;

	if (!net_eq(dev_net(dev), sock_net(sk)))
		goto drop;

	skb->dev = dev;

	// Other receivers may hold the same buffer, and the changes below to data, dst and sk must not
	// reach them. The clone takes its place, and our reference to the original is given back.
	if (skb_shared(skb)) {
		struct sk_buff *nskb = skb_clone(skb, GFP_ATOMIC);

		if (nskb == NULL)
			goto drop;
		consume_skb(skb);
		skb = nskb;
	}
	/* SOCK_RAW sees the link-layer header. */
	if (sk->sk_type != SOCK_DGRAM)
		skb_push(skb, skb->data - skb_mac_header(skb));
	skb_dst_drop(skb);
	skb->sk = NULL;
	skb_queue_tail(&sk->sk_receive_queue, skb);
	sk->sk_data_ready(sk, skb->len);
	return 0;

drop:
	consume_skb(skb);
	return 0;
}

static int tpacket_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
		       struct net_device *orig_dev)
{
	struct sock *sk;
	struct packet_sock *po;
	struct tpacket2_hdr *h;
	unsigned int macoff, snaplen;
	const unsigned char *mac;
	unsigned int len;

	(void)orig_dev;
	if (skb->pkt_type == PACKET_LOOPBACK)
		goto drop;

	sk = (struct sock *)pt->af_packet_priv;
	po = pkt_sk(sk);

	/* Instance selection on VRF-16 devices. */
	if (packet_inst_mismatch(po, dev, skb))
		goto drop;

	if (!net_eq(dev_net(dev), sock_net(sk)))
		goto drop;

	mac = sk->sk_type == SOCK_DGRAM ? skb->data : skb_mac_header(skb);
	// Length counted from mac. With a 14-byte link-layer header and 46 bytes behind it, a SOCK_RAW
	// socket gets 60; for SOCK_DGRAM mac equals data and nothing is added.
	len = skb->len + (unsigned int)(skb->data - mac);
	macoff = TPACKET_ALIGN(TPACKET2_HDRLEN);
	snaplen = len;
	// Long packets are cut to the slot. With frame_size 256 and macoff 64, a 300-byte packet
	// stores 192 bytes, while tp_len still reports 300.
	if (macoff + snaplen > po->rx_ring.frame_size)
		snaplen = po->rx_ring.frame_size - macoff;

	spin_lock(&po->ring_lock);
	h = (struct tpacket2_hdr *)(po->rx_ring.buf + (size_t)po->rx_ring.head * po->rx_ring.frame_size);
	// The slot has not been handed back by the reader, so the ring is full. The packet is dropped
	// and head stays, so this slot is tried again next time.
	if (READ_ONCE(h->tp_status) != TP_STATUS_KERNEL) {
		spin_unlock(&po->ring_lock);
		goto drop;
	}
	po->rx_ring.head = po->rx_ring.head + 1 == po->rx_ring.frame_nr ? 0 : po->rx_ring.head + 1;
	spin_unlock(&po->ring_lock);

	memcpy((char *)h + macoff, mac, snaplen);
	h->tp_len = len;
	h->tp_snaplen = snaplen;
	h->tp_mac = macoff;
	h->tp_net = macoff + (unsigned int)(skb->data - mac);
	h->tp_sec = 0;
	h->tp_nsec = 0;
	// The data and the other header fields must be visible before the status changes, because the
	// reader treats TP_STATUS_USER as leave to read the slot.
	smp_wmb();
	WRITE_ONCE(h->tp_status, TP_STATUS_USER);
	sk->sk_data_ready(sk, 0);

drop:
	kfree_skb(skb);
	return 0;
}

/* ---- socket calls ---- */

static int packet_release(struct socket *sock)
{
	struct sock *sk = sock->sk;
	struct packet_sock *po;

	if (!sk)
		return 0;
	po = pkt_sk(sk);

	spin_lock(&po->bind_lock);
	unregister_prot_hook(sk, false);
	spin_unlock(&po->bind_lock);

	// Runs after unhooking, while the socket is still complete, because a receiver may still have
	// picked it from the group's array.
	fanout_release(sk);
	// The unhook above did not wait. Receivers that already hold the socket must finish before the
	// device reference, the queue and the ring go away.
	synchronize_net();
	if (po->prot_hook.dev) {
		dev_put(po->prot_hook.dev);
		po->prot_hook.dev = NULL;
	}

	sock_set_flag(sk, SOCK_DEAD);
	sk->sk_socket = NULL;
	sock->sk = NULL;
	skb_queue_purge(&sk->sk_receive_queue);
	kfree(po->rx_ring.buf);
	po->rx_ring.buf = NULL;
	sock_put(sk);
	return 0;
}

// Takes over the caller's reference on dev, which is dropped on failure and otherwise kept in
// prot_hook.dev. A null dev binds to all devices.
static int packet_do_bind(struct sock *sk, struct net_device *dev, __be16 protocol)
{
	struct packet_sock *po = pkt_sk(sk);

	if (po->fanout) {
		if (dev)
			dev_put(dev);
		return -EINVAL;
	}

	lock_sock(sk);
	spin_lock(&po->bind_lock);
	// Waits for receivers, so none is still working with the old protocol and device when they are
	// replaced below.
	unregister_prot_hook(sk, true);
	po->num = protocol;
	po->prot_hook.type = protocol;
	if (po->prot_hook.dev)
		dev_put(po->prot_hook.dev);
	po->prot_hook.dev = dev;
	po->ifindex = dev ? dev->ifindex : 0;

	// With protocol 0 the socket stays bound to the device but is not hooked, so it receives
	// nothing.
	if (protocol == 0)
		goto out_unlock;

	// A device that is down is recorded as the binding without hooking the socket.
	if (!dev || (dev->flags & IFF_UP))
		register_prot_hook(sk);

out_unlock:
	spin_unlock(&po->bind_lock);
	release_sock(sk);
	return 0;
}

/* SOCK_PACKET: bound by device name. */
static int packet_bind_spkt(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
	struct sock *sk = sock->sk;
	char name[15];
	struct net_device *dev;

	if (addr_len != sizeof(struct sockaddr))
		return -EINVAL;
	strlcpy(name, uaddr->sa_data, sizeof(name));

	dev = dev_get_by_name(sock_net(sk), name);
	if (!dev)
		return -ENODEV;
	// This address form carries no protocol, so the one given at creation is used again.
	return packet_do_bind(sk, dev, pkt_sk(sk)->num);
}

static int packet_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
	struct sockaddr_ll *sll = (struct sockaddr_ll *)uaddr;
	struct sock *sk = sock->sk;
	struct net_device *dev = NULL;

	if (addr_len < (int)sizeof(struct sockaddr_ll))
		return -EINVAL;
	if (sll->sll_family != AF_PACKET)
		return -EINVAL;

	if (sll->sll_ifindex) {
		dev = dev_get_by_index(sock_net(sk), sll->sll_ifindex);
		if (dev == NULL)
			return -ENODEV;
	}
	// A zero protocol in the address means keep the current one, not stop receiving.
	return packet_do_bind(sk, dev, sll->sll_protocol ? sll->sll_protocol : pkt_sk(sk)->num);
}

static int packet_set_ring(struct sock *sk, const struct tpacket_req *req)
{
	struct packet_sock *po = pkt_sk(sk);
	unsigned long size;
	char *buf;
	int was_running;

	if (po->tp_version != TPACKET_V2)
		return -EINVAL;
	// Zero blocks is the request to tear the ring down. It shares the swap path with a null buf,
	// and delivery goes back to the receive queue.
	if (!req->tp_block_nr) {
		buf = NULL;
		goto swap;
	}
	if (po->rx_ring.buf)
		return -EBUSY;
	if (req->tp_block_size == 0 || (req->tp_block_size & (PAGE_SIZE - 1)))
		return -EINVAL;
	if (req->tp_frame_size < TPACKET2_HDRLEN || (req->tp_frame_size & (TPACKET_ALIGNMENT - 1)) ||
	    req->tp_frame_size > req->tp_block_size)
		return -EINVAL;
	// The count must agree with the geometry: blocks of 4096 bytes with frames of 2048 give 2 per
	// block, so 3 blocks need exactly 6 frames.
	if (req->tp_frame_nr != req->tp_block_size / req->tp_frame_size * req->tp_block_nr)
		return -EINVAL;
	// Widened before multiplying, so the product of two 32-bit values does not wrap ahead of the
	// limit check.
	size = (unsigned long)req->tp_block_size * req->tp_block_nr;
	if (size > 4UL << 20)
		return -ENOMEM;
	buf = (char *)kzalloc(size, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;

swap:
	spin_lock(&po->bind_lock);
	was_running = po->running;
	if (was_running)
		__unregister_prot_hook(sk, true);
	spin_unlock(&po->bind_lock);
	synchronize_net();

	mutex_lock(&po->pg_vec_lock);
	kfree(po->rx_ring.buf);
	po->rx_ring.buf = buf;
	po->rx_ring.frame_size = buf ? req->tp_frame_size : 0;
	po->rx_ring.frame_nr = buf ? req->tp_frame_nr : 0;
	po->rx_ring.head = 0;
	// The function has to match the ring: tpacket_rcv writes through buf and needs one, packet_rcv
	// does not use it.
	po->prot_hook.func = buf ? tpacket_rcv : packet_rcv;
	mutex_unlock(&po->pg_vec_lock);

	spin_lock(&po->bind_lock);
	if (was_running)
		register_prot_hook(sk);
	spin_unlock(&po->bind_lock);
	return 0;
}

static int packet_setsockopt(struct socket *sock, int level, int optname, char __user *optval,
			     unsigned int optlen)
{
	struct sock *sk = sock->sk;
	struct packet_sock *po = pkt_sk(sk);
	int val;

	if (level != SOL_PACKET)
		return -ENOPROTOOPT;

	switch (optname) {
	case PACKET_RX_RING: {
		struct tpacket_req req;

		if (optlen < sizeof(req))
			return -EINVAL;
		if (copy_from_user(&req, optval, sizeof(req)))
			return -EFAULT;
		return packet_set_ring(sk, &req);
	}
	case PACKET_VERSION:
		if (optlen != sizeof(val))
			return -EINVAL;
		// The version decides how slot headers are laid out, so it cannot change while a ring
		// exists.
		if (po->rx_ring.buf)
			return -EBUSY;
		if (copy_from_user(&val, optval, sizeof(val)))
			return -EFAULT;
		if (val != TPACKET_V1 && val != TPACKET_V2)
			return -EINVAL;
		po->tp_version = val;
		return 0;
	case PACKET_FANOUT:
		if (optlen != sizeof(val))
			return -EINVAL;
		if (copy_from_user(&val, optval, sizeof(val)))
			return -EFAULT;
		// The low 16 bits are the group id and the high 16 bits the type and flags; 0x00010007
		// means id 7 with type_flags 1.
		return fanout_add(sk, val & 0xffff, val >> 16);
	default:
		return -ENOPROTOOPT;
	}
}

static int packet_getsockopt(struct socket *sock, int level, int optname, char __user *optval,
			     int __user *optlen)
{
	(void)sock;
	(void)optname;
	(void)optval;
	(void)optlen;
	if (level != SOL_PACKET)
		return -ENOPROTOOPT;
	return -ENOPROTOOPT;
}

static const struct proto_ops packet_ops_spkt = {
	.family = PF_PACKET,
	.release = packet_release,
	.bind = packet_bind_spkt,
	.listen = NULL,
	.ioctl = NULL,
	.setsockopt = NULL,
	.getsockopt = NULL,
};

static const struct proto_ops packet_ops = {
	.family = PF_PACKET,
	.release = packet_release,
	.bind = packet_bind,
	.listen = NULL,
	.ioctl = NULL,
	.setsockopt = packet_setsockopt,
	.getsockopt = packet_getsockopt,
};

static struct proto packet_proto = {
	.name = "PACKET",
	.obj_size = sizeof(struct packet_sock),
};

static int packet_create(struct net *net, struct socket *sock, int protocol, int kern)
{
	struct sock *sk;
	struct packet_sock *po;
	__be16 proto = (__be16)protocol; /* weird, but documented */

	(void)kern;
	if (!ns_capable(net->user_ns, CAP_NET_RAW))
		return -EPERM;
	if (sock->type != SOCK_DGRAM && sock->type != SOCK_RAW && sock->type != SOCK_PACKET)
		return -ESOCKTNOSUPPORT;

	sock->state = SS_UNCONNECTED;

	sk = sk_alloc(net, PF_PACKET, GFP_KERNEL, &packet_proto);
	if (sk == NULL)
		return -ENOBUFS;

	sock->ops = &packet_ops;
	if (sock->type == SOCK_PACKET)
		sock->ops = &packet_ops_spkt;

	sock_init_data(sock, sk);

	po = pkt_sk(sk);
	sk->sk_family = PF_PACKET;
	po->num = proto;
	po->tp_version = TPACKET_V1;

	spin_lock_init(&po->bind_lock);
	spin_lock_init(&po->ring_lock);
	mutex_init(&po->pg_vec_lock);
	po->prot_hook.func = packet_rcv;

	if (sock->type == SOCK_PACKET)
		po->prot_hook.func = packet_rcv_spkt;

	po->prot_hook.af_packet_priv = sk;
	/* Every socket starts out taking all instances. */
	po->inst_num = 0;
	po->inst_id = 0;

	// A non-zero protocol makes the socket receive at once, from all devices, without a bind. With
	// zero it waits for a bind that names a protocol.
	if (proto) {
		po->prot_hook.type = proto;
		register_prot_hook(sk);
	}
	return 0;
}

static const struct net_proto_family packet_family_ops = {
	.family = PF_PACKET,
	.create = packet_create,
};

// Runs when the program or library is loaded, so the family is registered without an explicit
// call.
static void __attribute__((constructor)) packet_init(void)
{
	sock_register(&packet_family_ops);
}

/* ---- outside modules ---- */

/* Whether the hook is a packet socket's own receive hook (not a fanout
 * group's, nor another user's). */
static bool is_packet_sock_hook(const struct packet_type *pt)
{
	return pt->func == packet_rcv || pt->func == packet_rcv_spkt || pt->func == tpacket_rcv;
}

static bool hook_serves(const struct packet_type *pt, const struct net_device *dev, int inst, int id)
{
	const struct packet_sock *po;

	// The device must be the same one: a hook for all devices has a null dev and does not count as
	// serving this one.
	if (pt->dev != dev || !is_packet_sock_hook(pt))
		return false;
	po = pkt_sk((const struct sock *)pt->af_packet_priv);
	// An exact match, so a socket that takes all instances, (0, 0), is found only when the caller
	// asks for (0, 0).
	return po->inst_num == (u32)inst && po->inst_id == (u32)id;
}

// Returns 1 if a packet socket bound to this device serves exactly (inst, id), first among the
// hooks for this type. The hooks for all protocols are searched only when inst or id is non-zero.
int l2_check_lport_inuse(struct net_device *dev, __be16 type, int inst, int id)
{
	struct packet_type *ptype;
	int inuse = 0;

	if (!dev)
		return 0;
	rcu_read_lock();
	list_for_each_entry_rcu(ptype, ptype_base_list(type), list) {
		if (ptype->type == type && hook_serves(ptype, dev, inst, id)) {
			inuse = 1;
			goto out;
		}
	}
	if (!inst && !id)
		goto out;
	list_for_each_entry_rcu(ptype, ptype_all_list(), list) {
		if (hook_serves(ptype, dev, inst, id)) {
			inuse = 1;
			goto out;
		}
	}
out:
	rcu_read_unlock();
	return inuse;
}
EXPORT_SYMBOL(l2_check_lport_inuse);

// Returns 1 when the pair was stored and 0 when the socket does not qualify. The arguments come as
// id, inst, the reverse of l2_check_lport_inuse.
int set_instance_id_prot_hook(struct socket *sock, int id, int inst)
{
	struct packet_sock *po;

	if (!sock || !sock->sk)
		return 0;
	/* Only packet sockets serve instances of a link-layer binding. */
	if (sock->sk->sk_family != PF_PACKET)
		return 0;
	po = pkt_sk(sock->sk);
	WRITE_ONCE(po->inst_id, (u32)id);
	WRITE_ONCE(po->inst_num, (u32)inst);
	return 1;
}
EXPORT_SYMBOL(set_instance_id_prot_hook);

// Hands out the ring's own memory, not a copy. The socket keeps ownership, and the pointer goes
// stale when the ring is torn down or the socket is released. len is written only on success.
void *packet_ring_map(struct socket *sock, unsigned long *len)
{
	struct packet_sock *po;

	if (!sock || !sock->sk || sock->sk->sk_family != PF_PACKET)
		return NULL;
	po = pkt_sk(sock->sk);
	if (!po->rx_ring.buf)
		return NULL;
	*len = (unsigned long)po->rx_ring.frame_size * po->rx_ring.frame_nr;
	return po->rx_ring.buf;
}
