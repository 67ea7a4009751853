/*
 * Adds bounded copying, allocating duplicates and in-place trimming to the C library's string
 * functions, under C linkage.
 */
#pragma once
#include <linux/types.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif
size_t strlcpy(char *dst, const char *src, size_t size);
size_t strlcat(char *dst, const char *src, size_t size);
char *kstrdup(const char *s, gfp_t gfp);
void *kmemdup(const void *src, size_t len, gfp_t gfp);
char *strim(char *s);
#ifdef __cplusplus
}
#endif
