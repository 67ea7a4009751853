/* The platform OS's assertion routine. */
#ifndef PLAT_ASSERT_H
#define PLAT_ASSERT_H

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Report a failed assertion (the expression's text, the source file and
 * line) on standard error and end the process with abort().
 */
void plat_assert_fail(const char *expr, const char *file, int line)
	__attribute__((noreturn));

#ifdef __cplusplus
}
#endif

#endif
