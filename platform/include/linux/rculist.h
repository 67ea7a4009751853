/*
 * Links, unlinks and replaces entries of circular lists and hash chains while readers walk them
 * forward. An insertion first fills in the new entry's own pointers, then publishes it through
 * rcu_assign_pointer, the store by which readers reach it. The backward links (prev and pprev)
 * serve writers alone, so they are updated with plain stores and a reader must not follow them.
 * The iteration macros belong inside a read-side section, and the writers' functions take no lock
 * themselves.
 */
#pragma once
/* Lists that readers walk under rcu_read_lock() while a writer (holding its
 * own lock) adds and removes entries; a removed entry may be freed only
 * after a grace period. */
#include <linux/list.h>
#include <linux/rcupdate.h>

#define list_next_rcu(list) (*((struct list_head **)(&(list)->next)))

static inline void __list_add_rcu(struct list_head *entry, struct list_head *prev, struct list_head *next)
{
	entry->next = next;
	entry->prev = prev;
	/* The entry's own pointers must be set before this store: a reader may step onto the entry at
	   once and follow its next. */
	rcu_assign_pointer(list_next_rcu(prev), entry);
	next->prev = entry;
}

static inline void list_add_rcu(struct list_head *entry, struct list_head *head)
{
	__list_add_rcu(entry, head, head->next);
}

static inline void list_add_tail_rcu(struct list_head *entry, struct list_head *head)
{
	__list_add_rcu(entry, head->prev, head);
}

/* The entry keeps its next pointer, so readers on it move on. */
static inline void list_del_rcu(struct list_head *entry)
{
	__list_del_entry(entry);
	entry->prev = LIST_POISON2;
}

static inline void list_replace_rcu(struct list_head *old, struct list_head *entry)
{
	entry->next = old->next;
	entry->prev = old->prev;
	rcu_assign_pointer(list_next_rcu(entry->prev), entry);
	entry->next->prev = entry;
	old->prev = LIST_POISON2;
}

static inline void list_splice_init_rcu(struct list_head *list, struct list_head *head, void (*sync)(void))
{
	struct list_head *first = list->next;
	struct list_head *last = list->prev;
	struct list_head *at = head->next;
	if (list_empty(list))
		return;
	INIT_LIST_HEAD(list);
	/* With the list emptied no new reader enters the moved entries, and sync must wait out those
	   already inside, as synchronize_rcu does. Without the wait such a reader would run on into
	   head's list and miss the end marker of its own. The neighbour at was read before the wait,
	   so other writers must be kept off head throughout. */
	sync();
	last->next = at;
	rcu_assign_pointer(list_next_rcu(head), first);
	first->prev = head;
	at->prev = last;
}

#define list_entry_rcu(ptr, type, member) container_of(READ_ONCE(ptr), type, member)
#define list_first_entry_rcu(ptr, type, member) list_entry_rcu((ptr)->next, type, member)
/* Loads next once for both the empty test and the result: with a second load, a removal in between
   could turn the head itself into an entry. */
#define list_first_or_null_rcu(ptr, type, member) \
	({ \
		struct list_head *__ptr = (ptr); \
		struct list_head *__next = READ_ONCE(__ptr->next); \
		likely(__ptr != __next) ? list_entry_rcu(__next, type, member) : NULL; \
	})

#define list_for_each_entry_rcu(pos, head, member) \
	for (pos = list_entry_rcu((head)->next, __typeof__(*pos), member); \
	     &pos->member != (head); \
	     pos = list_entry_rcu(pos->member.next, __typeof__(*pos), member))
#define list_for_each_entry_continue_rcu(pos, head, member) \
	for (pos = list_entry_rcu(pos->member.next, __typeof__(*pos), member); \
	     &pos->member != (head); \
	     pos = list_entry_rcu(pos->member.next, __typeof__(*pos), member))

#define hlist_first_rcu(head) (*((struct hlist_node **)(&(head)->first)))
#define hlist_next_rcu(node) (*((struct hlist_node **)(&(node)->next)))
#define hlist_pprev_rcu(node) (*((struct hlist_node **)((node)->pprev)))

static inline void hlist_del_rcu(struct hlist_node *n)
{
	__hlist_del(n);
	n->pprev = (struct hlist_node **)LIST_POISON2;
}

/* Leaves pprev NULL, so the node counts as unhashed and a repeated call does nothing. */
static inline void hlist_del_init_rcu(struct hlist_node *n)
{
	if (!hlist_unhashed(n)) {
		__hlist_del(n);
		n->pprev = NULL;
	}
}

static inline void hlist_replace_rcu(struct hlist_node *old, struct hlist_node *entry)
{
	struct hlist_node *next = old->next;
	entry->next = next;
	entry->pprev = old->pprev;
	/* pprev holds the address of whichever pointer leads to the node, the head's first or a
	   predecessor's next, so this one store serves both cases. Readers find either old or entry,
	   never a gap. */
	rcu_assign_pointer(*(struct hlist_node **)entry->pprev, entry);
	if (next)
		entry->next->pprev = &entry->next;
	old->pprev = (struct hlist_node **)LIST_POISON2;
}

static inline void hlist_add_head_rcu(struct hlist_node *n, struct hlist_head *h)
{
	struct hlist_node *first = h->first;
	n->next = first;
	n->pprev = &h->first;
	rcu_assign_pointer(hlist_first_rcu(h), n);
	if (first)
		first->pprev = &n->next;
}

static inline void hlist_add_before_rcu(struct hlist_node *n, struct hlist_node *next)
{
	n->pprev = next->pprev;
	n->next = next;
	rcu_assign_pointer(hlist_pprev_rcu(n), n);
	next->pprev = &n->next;
}

static inline void hlist_add_after_rcu(struct hlist_node *prev, struct hlist_node *n)
{
	n->next = prev->next;
	n->pprev = &prev->next;
	rcu_assign_pointer(hlist_next_rcu(prev), n);
	if (n->next)
		n->next->pprev = &n->next;
}

#define hlist_for_each_entry_rcu(pos, head, member) \
	for (pos = hlist_entry_safe(rcu_dereference_raw(hlist_first_rcu(head)), __typeof__(*(pos)), member); \
	     pos; \
	     pos = hlist_entry_safe(rcu_dereference_raw(hlist_next_rcu(&(pos)->member)), __typeof__(*(pos)), member))
#define hlist_for_each_entry_rcu_bh(pos, head, member) hlist_for_each_entry_rcu(pos, head, member)
/* Resumes at the node after pos, so pos must not be NULL on entry. */
#define hlist_for_each_entry_continue_rcu(pos, member) \
	for (pos = hlist_entry_safe(rcu_dereference_raw(hlist_next_rcu(&(pos)->member)), __typeof__(*(pos)), member); \
	     pos; \
	     pos = hlist_entry_safe(rcu_dereference_raw(hlist_next_rcu(&(pos)->member)), __typeof__(*(pos)), member))
