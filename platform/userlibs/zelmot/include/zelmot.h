/* zelmot: the platform OS's trace library, as seen by its callers. */
#ifndef ZELMOT_H
#define ZELMOT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Register a trace module by name. The module id is written to *module_id;
 * registering a name again gives the same id. *control is the caller's
 * private control word; it is set to 1 once the module is registered.
 * Returns 0, or EINVAL for a missing argument.
 */
int zelmot_module_init_fn(const char *name, uint16_t *module_id, uint32_t *control);

/* One trace record of a module at a level, printf-style. */
void zelmot_wrapper(uint16_t module_id, uint32_t level, const char *fmt, ...)
	__attribute__((format(printf, 3, 4)));

/* Module id and level of the last record this thread made (0 if none). */
uint16_t zelmot_last_module_id(void);
uint32_t zelmot_last_level(void);

/* A backtrace of the calling thread as one record of the module and level. */
void zelmot_backtrace_wrapper(uint16_t module_id, uint32_t level);

/*
 * Indented scope for backtraces (per thread):
 *   zelkin_start_indent();
 *   do { ...records...; zelkin_end_indent(); } while (zelkin_once_indent());
 * zelkin_once_indent() asks for one more pass while the scope opened by
 * zelkin_start_indent() has not been ended.
 */
void zelkin_start_indent(void);
int zelkin_once_indent(void);
void zelkin_end_indent(void);

#ifdef __cplusplus
}
#endif

#endif
