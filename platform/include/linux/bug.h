#pragma once
#include <linux/compiler.h>

#ifdef __cplusplus
extern "C" {
#endif
/* BUG() reports and ends the simulated kernel like an oops would: a test
 * that expects it catches it (see sim/kernel.h). WARN only counts. */
void __sim_bug(const char *file, int line) __attribute__((noreturn));
int __sim_warn(const char *file, int line, const char *cond);
#ifdef __cplusplus
}
#endif

#define BUG() __sim_bug(__FILE__, __LINE__)
#define BUG_ON(cond) do { if (unlikely(cond)) BUG(); } while (0)
#define WARN_ON(cond) ({ int __w = !!(cond); if (unlikely(__w)) __sim_warn(__FILE__, __LINE__, #cond); unlikely(__w); })
#define WARN_ON_ONCE(cond) ({ static int __warned; int __w = !!(cond); \
	if (unlikely(__w) && !__warned) { __warned = 1; __sim_warn(__FILE__, __LINE__, #cond); } unlikely(__w); })
#define WARN(cond, fmt, ...) ({ int __w = !!(cond); if (unlikely(__w)) { printk(KERN_WARNING fmt, ##__VA_ARGS__); __sim_warn(__FILE__, __LINE__, #cond); } unlikely(__w); })
#define WARN_ONCE(cond, fmt, ...) ({ static int __warned; int __w = !!(cond); \
	if (unlikely(__w) && !__warned) { __warned = 1; printk(KERN_WARNING fmt, ##__VA_ARGS__); \
		__sim_warn(__FILE__, __LINE__, #cond); } unlikely(__w); })
#define BUILD_BUG_ON(cond) static_assert(!(cond), #cond)
