// Shared between the files of libmorbel.
#ifndef MORBEL_INTERNAL_H
#define MORBEL_INTERNAL_H

#include "morbel.h"
#include "zelmot.h"

#define MORBEL_LOCK_FILE     "/tmp/morbel.lock"
#define MORBEL_DIR           "/tmp/morbel"
#define MORBEL_RUNTIME_LOG   MORBEL_DIR "/morbel_runtime.log"
#define MORBEL_STATS_LOG     MORBEL_DIR "/dc_stats.txt"
#define MORBEL_STATS_DIR     MORBEL_DIR "/dc_stats"
#define MORBEL_SW_ROOT       "/tmp/sw"
#define MORBEL_PATCH_ROOT    "/tmp/patch"

#define morbel_trace(level, fmt, ...) \
	zelmot_wrapper(g_morbel_trace_module_id, (level), fmt, ##__VA_ARGS__)

// Registers the trace module once per process.
void morbel_trace_once(void);

// Path under which the program was started, and its last component.
const char *morbel_progname(void);
const char *morbel_short_progname(void);

// Where a program path's package lives: the path's part before its first
// "mount/" with the leading "/tmp/sw" (or "/tmp/patch") dropped.
struct morbel_pkg_prefix {
	const char *rest;   // part of the path after the dropped characters
	int rest_len;       // up to the first "mount/"
	bool patch;         // the path begins with "/tmp/patch"
};
enum morbel_prefix_rc { MORBEL_PREFIX_OK, MORBEL_PREFIX_NO_MOUNT, MORBEL_PREFIX_TOO_SHORT };
enum morbel_prefix_rc morbel_pkg_prefix_of(const char *prog, struct morbel_pkg_prefix *p);

// Runs the package's generator for one database, under the lock file.
// 0 on success, else an error number.
int morbel_generate_db(const char *pkg_name, const char *bay, const char *db_path);

// Appends len bytes of buf to a log file; buf is freed in every case.
void morbel_log_append(const char *path, char *buf, int len);

#endif
