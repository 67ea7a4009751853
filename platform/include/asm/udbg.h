#pragma once
/* The early debug console: what boot progress messages are written to
 * before the kernel log's consoles run. Tests read it with sim::udbg_text(). */
#include <linux/types.h>

#ifdef __cplusplus
extern "C" {
#endif
void udbg_puts(const char *s);
/* The progress hook of the 85xx boards: the text, then a line end. */
void udbg_progress(const char *s, unsigned short hex);
#ifdef __cplusplus
}
#endif
