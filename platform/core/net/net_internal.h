// Seams between the files of the stand-in's network core.
#pragma once
#include <net/net_namespace.h>

struct ctl_table;
struct net_device;

/* Unregisters and frees every device still in a dying namespace. */
void net_devices_flush(struct net *net);
/* Cleans up every namespace whose last user is gone; returns how many. */
int net_cleanup_dying(void);
/* The sysctl entry name under path registered in net, or NULL. */
struct ctl_table *net_sysctl_find(struct net *net, const char *path, const char *name);
/* The device's object and its uevents ("add", "remove"). */
void netdev_kobject_init(struct net_device *dev);
void netdev_uevent(struct net_device *dev, const char *action);
struct seq_operations;
/* /proc/net/dev's records (the image's line printer). */
extern "C" const struct seq_operations dev_seq_ops;
struct sock;
/* The socket holding (net, protocol, port), with a reference; NULL when none. */
extern "C" struct sock *inet_port_lookup(struct net *net, int protocol, unsigned short port);
/* Records what the stack did with a packet (sim::net::outcomes). */
void net_record(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
