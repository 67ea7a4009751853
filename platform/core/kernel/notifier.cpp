// Notifier chains (panic, reboot and the drivers' own).
#include <linux/notifier.h>
#include <linux/kernel.h>

#include <mutex>

// Keeps callback blocks in linked lists sorted by falling priority and calls them in that order
// until one sets the stop bit. The same three list routines serve each chain kind; the macro wraps
// them under that kind's names, and the reboot functions pass a fixed head. Registering and
// unregistering share this one lock across the chains.
static std::recursive_mutex chain_mu;

static int chain_register(struct notifier_block **head, struct notifier_block *nb)
{
	std::lock_guard<std::recursive_mutex> g(chain_mu);
	// Stepping past equal priorities puts a new block behind its peers. A block already linked is
	// met on the way and left where it is.
	while (*head && (*head)->priority >= nb->priority) {
		if (*head == nb)
			return 0;
		head = &(*head)->next;
	}
	nb->next = *head;
	*head = nb;
	return 0;
}

static int chain_unregister(struct notifier_block **head, struct notifier_block *nb)
{
	std::lock_guard<std::recursive_mutex> g(chain_mu);
	for (; *head; head = &(*head)->next) {
		if (*head == nb) {
			*head = nb->next;
			return 0;
		}
	}
	return -ENOENT;
}

static int chain_call(struct notifier_block **head, unsigned long val, void *v)
{
	int ret = NOTIFY_DONE;
	struct notifier_block *nb = *head;
	while (nb) {
		// Read before the call, so a callback can unregister its own block without losing the
		// walk's place.
		struct notifier_block *next = nb->next;
		ret = nb->notifier_call(nb, val, v);
		if (ret & NOTIFY_STOP_MASK)
			break;
		nb = next;
	}
	return ret;
}

#define CHAIN_FNS(kind) \
	extern "C" int kind##_notifier_chain_register(struct kind##_notifier_head *nh, struct notifier_block *nb) \
	{ return chain_register(&nh->head, nb); } \
	extern "C" int kind##_notifier_chain_unregister(struct kind##_notifier_head *nh, struct notifier_block *nb) \
	{ return chain_unregister(&nh->head, nb); } \
	extern "C" int kind##_notifier_call_chain(struct kind##_notifier_head *nh, unsigned long val, void *v) \
	{ return chain_call(&nh->head, val, v); }

CHAIN_FNS(atomic)
CHAIN_FNS(blocking)
CHAIN_FNS(raw)

BLOCKING_NOTIFIER_HEAD(reboot_notifier_list);

extern "C" int register_reboot_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&reboot_notifier_list, nb);
}

extern "C" int unregister_reboot_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&reboot_notifier_list, nb);
}
