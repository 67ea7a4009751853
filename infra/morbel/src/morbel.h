/*
 * libmorbel: typed configuration values, named by morbel ids, read from the
 * constant database of the software package the process was started from.
 *
 * Results are errno numbers: 0 success, ENOENT not found or not
 * initialised, ENOMEM no interpreter, EINVAL bad argument or mismatch,
 * EOVERFLOW value too big.
 */
#ifndef MORBEL_H
#define MORBEL_H

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Guards the opening of the database and every lookup. */
extern pthread_mutex_t cdb_mutex;
/* Trace module id of this library, filled by morbel_trace_init(). */
extern uint16_t g_morbel_trace_module_id;

/* Trace levels. */
#define MORBEL_TRACE_ERR      0x300
#define MORBEL_TRACE_NOTE     0x400
#define MORBEL_TRACE_PROGRESS 0x500
#define MORBEL_TRACE_DB       0x600

/* *value points into the mapped database (NUL-terminated text). */
int morbel_get_string(const char *morbel_id, const char **value);
int morbel_get_boolean(const char *morbel_id, int32_t *value);
int morbel_get_int32(const char *morbel_id, int32_t *value);
int morbel_get_u64(const char *morbel_id, uint64_t *value);
int morbel_get_u32(const char *morbel_id, uint32_t *value);
int morbel_get_u8(const char *morbel_id, uint8_t *value);

/* 0 when the received value matches, else a line in the verification log and EINVAL. */
int morbel_stat_result_boolean(const char *morbel_id, int expected, int received);
int morbel_stat_result_string(const char *morbel_id, const char *expected, const char *received);
int morbel_stat_result_int32(const char *morbel_id, int32_t expected, int32_t received);
int morbel_stat_result_u8(const char *morbel_id, uint32_t expected, uint32_t received);
int morbel_stat_result_u32(const char *morbel_id, uint32_t expected, uint32_t received);
int morbel_stat_result_u64(const char *morbel_id, uint64_t expected, uint64_t received);

int morbel_trace_init(void);
/* Counts one access of the id by this program. */
void morbel_increment_counter(const char *morbel_id);
/* Creates every directory of path (mode 0700): 0, or -1 with errno set. */
int mkdir_p(const char *path);

#ifdef __cplusplus
}
#endif

#endif
