/* tamsel: the platform OS's package-information library. */
#ifndef TAMSEL_H
#define TAMSEL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Read the name of the package described by the package-information file
 * at info_path into name (len bytes, NUL-terminated).
 * Returns 0, or a positive errno number: EINVAL for bad arguments or a file
 * without a name, ENAMETOOLONG when the name does not fit, or the error of
 * opening or reading the file.
 */
int pkg_get_name(const char *info_path, char *name, size_t len);

#ifdef __cplusplus
}
#endif

#endif
