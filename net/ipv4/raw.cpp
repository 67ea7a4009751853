// Raw IPv4 sockets: the protocol-in-use check for outside modules.
#include <linux/kernel.h>
#include <linux/export.h>
#include <linux/module.h>
#include <net/sock.h>
#include <net/inet_hashtables.h>
#include <net/tcp.h>

/*
 * Whether any IPv4 raw socket, in any namespace, is hashed for the
 * protocol (its low 8 bits). The namespace argument is not used.
 */
int raw_check_lport_inuse(struct net *net, int protocol)
{
	int inuse;

	(void)net;
	read_lock(&raw_v4_hashinfo.lock);
	inuse = !hlist_empty(&raw_v4_hashinfo.ht[protocol & (RAW_HTABLE_SIZE - 1)]);
	read_unlock(&raw_v4_hashinfo.lock);
	return inuse;
}
EXPORT_SYMBOL_GPL(raw_check_lport_inuse);
