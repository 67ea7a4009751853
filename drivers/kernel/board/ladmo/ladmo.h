#pragma once
/* ladmo's notifier function, for its tests. */
struct notifier_block;

#ifdef __cplusplus
extern "C" {
#endif
int ledport_netdev_event(struct notifier_block *nb, unsigned long event, void *ptr);
#ifdef __cplusplus
}
#endif
