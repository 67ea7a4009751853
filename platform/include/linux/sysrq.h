#pragma once
/* The magic SysRq key: the command of one key. */
#include <linux/types.h>

#ifdef __cplusplus
extern "C" {
#endif
void __handle_sysrq(int key, bool check_mask);
int sysrq_on(void);
/* set by the oops path: an oops ends in a panic */
extern int panic_on_oops;
/* The platform's oops path for a kernel store through a null pointer:
 * logs the oops and panics ("Fatal exception") when panic_on_oops is set;
 * otherwise the faulting user thread is killed with SIGSEGV. */
void sim_kernel_null_store(void);
#ifdef __cplusplus
}
#endif
