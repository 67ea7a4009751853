#pragma once
/* The old numeric sysctl system call (_sysctl, number 149 on the board):
 * a numeric name under a directory (CTL_VM ...) is translated to its
 * /proc/sys entry, whose text is read and written as the call's binary
 * values. The image enters the rows of the names it adds. C-compatible. */
#include <linux/types.h>

enum {
	BIN_SYSCTL_STR = 1,	/* a string (a trailing newline is dropped) */
	BIN_SYSCTL_INT,		/* a vector of ints */
	BIN_SYSCTL_ULONG,	/* a vector of unsigned longs (32-bit on the board) */
};

struct bin_sysctl_row {
	int ctl_name;
	const char *procname;
	int type;
};

/* The call's argument block as a 32-bit process passes it. */
struct sysctl_args32 {
	u32 name;	/* int __user * */
	s32 nlen;
	u32 oldval;
	u32 oldlenp;	/* size_t __user *, 32-bit */
	u32 newval;
	u32 newlen;
	u32 unused[4];
};

#ifdef __cplusplus
extern "C" {
#endif
/* rows end with ctl_name 0; dir is the /proc/sys directory ("vm"). */
void sim_register_bin_sysctl(int dir_ctl_name, const char *dir, const struct bin_sysctl_row *rows);
long sys_sysctl(const struct sysctl_args32 __user *args);
#ifdef __cplusplus
}
#endif
