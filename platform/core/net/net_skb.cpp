// Socket buffers of the stand-in's network core: one linear data area per
// packet, shared by clones; every allocation, clone, copy and free counted.
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/skbuff.h>
#include <net/dst.h>
#include <sim/net.h>

#include <atomic>
#include <mutex>
#include <unordered_set>

namespace {
// These count headers, not data areas: a clone adds one to n_clone and its release one to n_free,
// so when no call is in progress the live headers number n_alloc + n_clone + n_copy - n_free.
std::atomic<long> n_alloc, n_clone, n_copy, n_free;
// One lock for all queues: skb_queue_tail, skb_queue_head and skb_dequeue take it whichever list
// they are given.
std::mutex queue_lock;
std::mutex ledger_lock;
// Addresses of headers allocated and not yet released. kfree_skb looks a pointer up here before
// reading through it, so a stale one is noticed without touching its memory.
std::unordered_set<const struct sk_buff *> ledger;
std::atomic<long> n_bad_free;

void ledger_add(const struct sk_buff *skb)
{
	std::lock_guard<std::mutex> g(ledger_lock);
	ledger.insert(skb);
}
bool ledger_live(const struct sk_buff *skb)
{
	std::lock_guard<std::mutex> g(ledger_lock);
	return ledger.count(skb) != 0;
}
void ledger_del(const struct sk_buff *skb)
{
	std::lock_guard<std::mutex> g(ledger_lock);
	ledger.erase(skb);
}
} // namespace

namespace sim::net {
SkbCounts skb_counts()
{
	return SkbCounts{n_alloc.load(), n_clone.load(), n_copy.load(), n_free.load()};
}
SkbLedger skb_ledger()
{
	std::lock_guard<std::mutex> g(ledger_lock);
	return SkbLedger{(long)ledger.size(), n_bad_free.load()};
}
} // namespace sim::net

/* Data area layout: [headroom/data ... end) then the shared info. */
struct sk_buff *alloc_skb(unsigned int size, gfp_t priority)
{
	struct sk_buff *skb = (struct sk_buff *)kzalloc(sizeof(*skb), priority);
	if (!skb)
		return NULL;
	// Rounding up, 61 to 64 for example, keeps end, and so the shared info placed there, on an
	// 8-byte boundary.
	size = ALIGN(size, 8);
	unsigned char *data = (unsigned char *)kmalloc(size + sizeof(struct skb_shared_info), priority);
	if (!data) {
		kfree(skb);
		return NULL;
	}
	skb->head = skb->data = skb->tail = data;
	skb->end = data + size;
	skb->truesize = size + sizeof(*skb);
	atomic_set(&skb->users, 1);
	// kmalloc does not clear the data block, so the shared info's count and fragment list need
	// explicit values.
	atomic_set(&skb_shinfo(skb)->dataref, 1);
	skb_shinfo(skb)->frag_list = NULL;
	n_alloc++;
	ledger_add(skb);
	return skb;
}

struct sk_buff *dev_alloc_skb(unsigned int length)
{
	// The extra 32 bytes become headroom: a later skb_push of 14 bytes fits and leaves 18.
	struct sk_buff *skb = alloc_skb(length + 32, GFP_ATOMIC);
	if (skb)
		skb_reserve(skb, 32);
	return skb;
}

static void skb_release(struct sk_buff *skb)
{
	if (skb->destructor)
		skb->destructor(skb);
	skb_dst_drop(skb);
	// The entry must go before the memory does: once freed, the same address could be handed to
	// another thread, and a late erase would remove that new packet's entry.
	ledger_del(skb);
	if (atomic_dec_and_test(&skb_shinfo(skb)->dataref)) {
		// The list pointer lies inside the block freed next, so it is read first.
		struct sk_buff *frag = skb_shinfo(skb)->frag_list;
		kfree(skb->head);
		while (frag) {
			struct sk_buff *next = frag->next;
			kfree_skb(frag);
			frag = next;
		}
	}
	kfree(skb);
	n_free++;
}

void kfree_skb(struct sk_buff *skb)
{
	if (!skb)
		return;
	if (!ledger_live(skb)) {
		/* A packet freed twice (or never allocated here). */
		n_bad_free++;
		WARN_ON(1);
		return;
	}
	// A sole holder skips the decrement. With users at 2 the decrement leaves 1 and the packet
	// stays.
	if (atomic_read(&skb->users) != 1 && !atomic_dec_and_test(&skb->users))
		return;
	skb_release(skb);
}

void consume_skb(struct sk_buff *skb)
{
	kfree_skb(skb);
}

// The clone gets its own header over the same bytes: moving data or tail in one leaves the other
// alone, but a byte written through either shows in both.
struct sk_buff *skb_clone(struct sk_buff *skb, gfp_t priority)
{
	struct sk_buff *n = (struct sk_buff *)kzalloc(sizeof(*n), priority);
	if (!n)
		return NULL;
	__copy_skb_header(n, skb);
	n->len = skb->len;
	n->data_len = skb->data_len;
	n->mac_len = skb->mac_len;
	n->hdr_len = skb->hdr_len;
	n->head = skb->head;
	n->data = skb->data;
	n->tail = skb->tail;
	n->end = skb->end;
	n->truesize = skb->truesize;
	// The destructor and owner stay with the original, so cloning does not make the destructor run
	// twice.
	n->destructor = NULL;
	n->sk = NULL;
	n->next = n->prev = NULL;
	n->cloned = 1;
	skb->cloned = 1;
	atomic_set(&n->users, 1);
	atomic_inc(&skb_shinfo(skb)->dataref);
	n->_dst = NULL;
	n_clone++;
	ledger_add(n);
	return n;
}

struct sk_buff *skb_copy(const struct sk_buff *skb, gfp_t priority)
{
	unsigned int headroom = skb_headroom(skb);
	struct sk_buff *n = alloc_skb(skb->end - skb->head, priority);
	if (!n)
		return NULL;
	// alloc_skb has already counted and registered this header; only the count moves, from
	// allocations to copies.
	n_alloc--;
	n_copy++;
	skb_reserve(n, headroom);
	skb_put(n, skb->len);
	// The whole area is copied, headroom included, so headers already pulled off the front survive
	// at the same offsets.
	memcpy(n->head, skb->head, skb->end - skb->head);
	__copy_skb_header(n, skb);
	n->mac_len = skb->mac_len;
	return n;
}

unsigned char *skb_put(struct sk_buff *skb, unsigned int len)
{
	unsigned char *tmp = skb->tail;
	BUG_ON(skb->tail + len > skb->end);
	skb->tail += len;
	skb->len += len;
	return tmp;
}

unsigned char *skb_push(struct sk_buff *skb, unsigned int len)
{
	BUG_ON(skb->data - len < skb->head);
	skb->data -= len;
	skb->len += len;
	return skb->data;
}

unsigned char *skb_pull(struct sk_buff *skb, unsigned int len)
{
	if (len > skb->len)
		return NULL;
	skb->len -= len;
	skb->data += len;
	return skb->data;
}

void skb_reserve(struct sk_buff *skb, int len)
{
	skb->data += len;
	skb->tail += len;
}

/* The data area is linear; paged data is modelled by data_len, the bytes
 * at the end not yet in the head. Pulling moves them into the head. */
int pskb_may_pull(struct sk_buff *skb, unsigned int len)
{
	if (len <= skb_headlen(skb))
		return 1;
	if (len > skb->len)
		return 0;
	// With len 60 and data_len 40 the head holds 20 bytes; asking for 28 lowers data_len to 32.
	skb->data_len -= len - skb_headlen(skb);
	return 1;
}

void pskb_trim(struct sk_buff *skb, unsigned int len)
{
	if (len >= skb->len)
		return;
	// The cut eats paged bytes first: trimming 100 bytes with data_len 30 to 80 leaves data_len
	// 10, and to 60 leaves 0.
	unsigned int cut = skb->len - len;
	skb->data_len = skb->data_len > cut ? skb->data_len - cut : 0;
	skb->len = len;
	skb->tail = skb->data + len;
}

void skb_dst_drop(struct sk_buff *skb)
{
	dst_release(skb->_dst);
	skb->_dst = NULL;
}

void skb_queue_head_init(struct sk_buff_head *list)
{
	// The list head acts as a node of its own ring, so an empty queue points at itself and inserts
	// need no null checks.
	list->next = list->prev = (struct sk_buff *)list;
	list->qlen = 0;
}

void skb_queue_tail(struct sk_buff_head *list, struct sk_buff *newsk)
{
	std::lock_guard<std::mutex> g(queue_lock);
	struct sk_buff *prev = list->prev;
	newsk->next = (struct sk_buff *)list;
	newsk->prev = prev;
	prev->next = newsk;
	list->prev = newsk;
	list->qlen++;
}

void skb_queue_head(struct sk_buff_head *list, struct sk_buff *newsk)
{
	std::lock_guard<std::mutex> g(queue_lock);
	struct sk_buff *next = list->next;
	newsk->next = next;
	newsk->prev = (struct sk_buff *)list;
	next->prev = newsk;
	list->next = newsk;
	list->qlen++;
}

struct sk_buff *skb_dequeue(struct sk_buff_head *list)
{
	std::lock_guard<std::mutex> g(queue_lock);
	struct sk_buff *skb = list->next;
	if (skb == (struct sk_buff *)list)
		return NULL;
	list->next = skb->next;
	skb->next->prev = (struct sk_buff *)list;
	skb->next = skb->prev = NULL;
	list->qlen--;
	return skb;
}

void skb_queue_purge(struct sk_buff_head *list)
{
	struct sk_buff *skb;
	/* a queue of a sock that was never set up */
	if (!list->next)
		return;
	// Each packet is freed after skb_dequeue has dropped queue_lock, so a destructor may use
	// queues itself.
	while ((skb = skb_dequeue(list)))
		kfree_skb(skb);
}
