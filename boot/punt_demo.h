#pragma once
#include <cstdio>

/* Punts a few packets from the ASIC model to the platform daemon's quorp
 * instance and back through the forwarding manager stand-in, and prints
 * the counters: 0 when every packet made the round trip (or pakvo is not
 * there), -1 otherwise. */
int punt_demo(FILE *out);
