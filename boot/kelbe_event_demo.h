#pragma once
#include <cstdio>

/* The platform daemon's side of the ASIC event queues: binds and starts
 * ASIC 0 on /dev/kelbemem, reads back one MAC-learning entry and one OAM
 * word posted at the ASIC model, and prints the event block's markers
 * through its mapping. 0 on success (or when kelbe_pci is not there),
 * -1 otherwise. */
int kelbe_event_demo(FILE *out);
