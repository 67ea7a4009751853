#pragma once
#include <cstdio>

/* A platform daemon opens /dev/lomvar, binds itself into a client slot and
 * is told of inter-processor interrupt 43 by signal 38. 0 when it got the
 * signal (or lomvar is not loaded), -1 otherwise. */
int ipc_signal_demo(FILE *out);

/* An interface module is inserted after boot: a write to /proc/im_rescan
 * brings 0002:05:00.0 in, one to /proc/im_remove takes it out again. 0 when
 * both showed (or tovrin is not loaded), -1 otherwise. */
int im_hotplug_demo(FILE *out);

/* The header of the trap logger's dump (/proc/kqxtraps/all), printed; 0
 * when it shows the window end of the board's 2 GiB (or the module is not
 * loaded), -1 otherwise. */
int traps_dump_header(FILE *out);
