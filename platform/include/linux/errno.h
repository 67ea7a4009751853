#pragma once
/* The standard error numbers are the C library's copy for the target
 * (so PowerPC values in the board build); the kernel-only ones follow. */
#include_next <linux/errno.h>

#ifndef ERESTARTSYS
#define ERESTARTSYS 512
#define ERESTARTNOINTR 513
#define ERESTARTNOHAND 514
#define ENOIOCTLCMD 515
#define ERESTART_RESTARTBLOCK 516
#define EPROBE_DEFER 517
#define EOPENSTALE 518
#define EBADHANDLE 521
#define ENOTSUPP 524
#endif
