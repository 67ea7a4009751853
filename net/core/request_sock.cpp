// Request socks: the records of half-open TCP connections.
#include <linux/kernel.h>
#include <linux/export.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <net/request_sock.h>

/*
 * A request of the family's size, not zeroed (its owner initialises it
 * from the SYN). The layer-3 tag and head bytes are zeroed here: a request
 * that no SYN initialised would otherwise hand stale heap bytes to the
 * accepted socket, whose block the process can read.
 */
struct request_sock *reqsk_alloc(const struct request_sock_ops *ops)
{
	struct request_sock *req = (struct request_sock *)kmalloc(ops->obj_size, GFP_ATOMIC);

	if (req) {
		req->rsk_ops = ops;
		req->sk = NULL;
		req->dl_next = NULL;
		req->l3_tag = 0;
		memset(req->l3_head, 0, sizeof(req->l3_head));
	}
	return req;
}
EXPORT_SYMBOL(reqsk_alloc);

void reqsk_free(struct request_sock *req)
{
	if (req->rsk_ops->destructor)
		req->rsk_ops->destructor(req);
	kfree(req);
}
EXPORT_SYMBOL(reqsk_free);
