#pragma once
/* Open flags: the C library's values for the target (PowerPC's in the
 * board build), which are the kernel's. */
#include <fcntl.h>

#ifndef O_NDELAY
#define O_NDELAY O_NONBLOCK
#endif
#ifndef FASYNC
#define FASYNC O_ASYNC
#endif
