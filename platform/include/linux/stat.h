#pragma once
/* File modes. The S_IF* and S_I* bits are the C library's (the same values
 * as the kernel's); the kernel's shorthands follow. The C library's
 * <sys/stat.h> includes this header by name, so it must not include the
 * C library's copy of the kernel header behind it. */
#include <sys/stat.h>

#ifndef S_IRWXUGO
#define S_IRWXUGO (S_IRWXU | S_IRWXG | S_IRWXO)
#define S_IALLUGO (S_ISUID | S_ISGID | S_ISVTX | S_IRWXUGO)
#define S_IRUGO (S_IRUSR | S_IRGRP | S_IROTH)
#define S_IWUGO (S_IWUSR | S_IWGRP | S_IWOTH)
#define S_IXUGO (S_IXUSR | S_IXGRP | S_IXOTH)
#endif
