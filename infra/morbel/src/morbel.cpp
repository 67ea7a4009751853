// libmorbel: finding and opening the package's constant database, lookups
// and the typed getters.
#include "morbel_internal.h"

#include <cdb.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tamsel.h"

extern "C" {
pthread_mutex_t cdb_mutex = PTHREAD_MUTEX_INITIALIZER;
uint16_t g_morbel_trace_module_id;
}

// 0 = not tried yet, -1 = opening failed for good, else the open descriptor.
// Written only under cdb_mutex; read once without it to skip the lock.
static int g_db_fd;
// Each lookup leaves its hit position in this handle, and the length and data calls read it back
// from there. The whole find-then-read sequence must therefore stay under cdb_mutex, or another
// thread's lookup could move the position in between.
static struct cdb g_cdb;
static uint32_t g_trace_control;
static pthread_once_t g_trace_once = PTHREAD_ONCE_INIT;

// Tried in this order, each at most once, after the program's own package or in its place when
// that name cannot be found.
static const char *const morbel_fallbacks[] = {"lanq_hub", "solus", "lanq_root"};
#define MORBEL_NFALLBACKS (int)(sizeof(morbel_fallbacks) / sizeof(morbel_fallbacks[0]))

extern "C" int morbel_trace_init(void)
{
	return zelmot_module_init_fn("morbel", &g_morbel_trace_module_id, &g_trace_control);
}

// Adapter for pthread_once, which takes a function without a result. The result of the set-up is
// dropped, so a failed set-up is not tried again by this route.
static void morbel_trace_init_once(void)
{
	morbel_trace_init();
}

void morbel_trace_once(void)
{
	pthread_once(&g_trace_once, morbel_trace_init_once);
}

// glibc keeps argv[0] here as the program was started, so it may be a relative path or a bare
// name. Such a name often lacks "mount/", and the caller then goes to the fallback packages.
const char *morbel_progname(void)
{
	return program_invocation_name;
}

const char *morbel_short_progname(void)
{
	return program_invocation_short_name ? program_invocation_short_name : "";
}

// Cuts the middle part out of a program path: what lies between the root prefix and the first
// "mount/". With a prefix of 4 characters and "mount/" at offset 10, rest starts at offset 4 and
// rest_len is 6. rest points into prog and has no NUL of its own, so print it with "%.*s" and keep
// prog alive. rest and rest_len are set only for MORBEL_PREFIX_OK.
enum morbel_prefix_rc morbel_pkg_prefix_of(const char *prog, struct morbel_pkg_prefix *p)
{
	const char *mount = strstr(prog, "mount/");
	size_t drop;

	// Set before the first return, so callers may read patch whatever the result is.
	p->patch = strncmp(prog, MORBEL_PATCH_ROOT, strlen(MORBEL_PATCH_ROOT)) == 0;
	if (!mount)
		return MORBEL_PREFIX_NO_MOUNT;
	drop = p->patch ? strlen(MORBEL_PATCH_ROOT) : strlen(MORBEL_SW_ROOT);
	// Nothing may be dropped that is not there.
	if ((size_t)(mount - prog) <= drop)
		return MORBEL_PREFIX_TOO_SHORT;
	p->rest = prog + drop;
	p->rest_len = (int)((size_t)(mount - prog) - drop);
	return MORBEL_PREFIX_OK;
}

static void morbel_backtrace(void)
{
	zelkin_start_indent();
	do {
		zelmot_backtrace_wrapper(zelmot_last_module_id(), zelmot_last_level());
		zelkin_end_indent();
	} while (zelkin_once_indent());
}

// Opens the database and binds the lookup handle to it; -1 when either fails.
static int morbel_open_db(const char *path)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);

	// open() hands out the lowest free descriptor, so a process that closed its standard input
	// gets 0 here. The duplicate is the lowest free one from 1 up; if duplicating fails, fd
	// becomes -1 and the check below reports it.
	if (fd == 0) {
		// 0 means "not tried yet": keep the database off descriptor 0.
		int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
		close(fd);
		fd = moved;
	}
	if (fd < 0)
		return -1;
	// On success the descriptor stays open and becomes the value of g_db_fd; on failure it is
	// closed here, so a retry leaks nothing.
	if (cdb_init(&g_cdb, fd) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

// The bay from the environment. A bay that could move the database path out
// of its directory counts as invalid, like a negative one.
static const char *morbel_bay(void)
{
	const char *bay = getenv("TRELB_BAY_LOCAL");

	if (!bay) {
		morbel_trace(MORBEL_TRACE_NOTE, " Could not get bay from env, use 0");
		return "0";
	}
	// The number is only tested for its sign; the text itself goes into the path. Text without
	// digits parses as 0 and passes, while "-1", "..", and "1/2" all fall back to "0".
	if (strtol(bay, NULL, 10) < 0 || strchr(bay, '/') || strcmp(bay, ".") == 0 ||
	    strcmp(bay, "..") == 0) {
		morbel_trace(MORBEL_TRACE_NOTE, " Could not get valid bay from env, use 0");
		return "0";
	}
	return bay;
}

// Own package name into name[128]; false selects the fallbacks.
static bool morbel_own_package(const char *prog, char *name, size_t len)
{
	struct morbel_pkg_prefix pp;
	enum morbel_prefix_rc prc = morbel_pkg_prefix_of(prog, &pp);
	char *info = NULL;
	int rc;

	if (prc == MORBEL_PREFIX_NO_MOUNT) {
		morbel_trace(MORBEL_TRACE_NOTE, " Could not parse progname %s", prog);
		return false;
	}
	if (pp.patch)
		morbel_trace(MORBEL_TRACE_NOTE, " Running from patch, use sw package cdb file instead");
	// The order matters: pp.rest is filled only for MORBEL_PREFIX_OK, and the test before || keeps
	// asprintf from reading it otherwise. The path is built on MORBEL_SW_ROOT for a patched
	// program too, so both use the same package information.
	if (prc != MORBEL_PREFIX_OK ||
	    asprintf(&info, "%s%.*s%s.pkginfo", MORBEL_SW_ROOT, pp.rest_len, pp.rest, "mount/") < 0) {
		morbel_trace(MORBEL_TRACE_ERR, " Could not initialize path to init script for %s", prog);
		return false;
	}
	morbel_trace(MORBEL_TRACE_PROGRESS, " Retrieve package name for %s from %s", prog, info);
	// Clearing first and forcing the last byte to NUL keeps name a terminated string, at most len
	// - 1 characters, whatever the call wrote.
	memset(name, 0, len);
	rc = pkg_get_name(info, name, len);
	name[len - 1] = '\0';
	if (rc != 0) {
		morbel_trace(MORBEL_TRACE_ERR, " Unable to get package name for %s from %s", prog, info);
		free(info);
		return false;
	}
	free(info);
	return true;
}

static void morbel_log_init_failure(const char *db_path)
{
	char *msg = NULL, *line = NULL;
	int len = -1;

	if (asprintf(&msg, "morbel init failed for %s\n", db_path) >= 0) {
		// asprintf leaves its pointer undefined on failure, so line is reset to NULL then, and a
		// negative len tells the log call that there is no text.
		len = asprintf(&line, "[ERR] %s: %s", morbel_short_progname(), msg);
		if (len < 0)
			line = NULL;
		free(msg);
	}
	morbel_log_append(MORBEL_RUNTIME_LOG, line, len);
}

// Finds and opens the database, under cdb_mutex. 0: go on to the lookup;
// ENOENT: this call gives up without a value.
static int morbel_connect(void)
{
	char own[128];
	bool fallback;
	int next_fallback = 0;
	const char *prog, *root, *bay, *name;

	morbel_trace(MORBEL_TRACE_DB, " Connecting to CDB Database");
	pthread_mutex_lock(&cdb_mutex);
	// Tested again under the lock, since another thread may have finished the opening while this
	// one waited. An earlier lasting failure (-1) also ends here, so the search is not repeated on
	// each call.
	if (g_db_fd != 0) {
		morbel_trace(MORBEL_TRACE_DB, " Database already connected");
		pthread_mutex_unlock(&cdb_mutex);
		return 0;
	}

	prog = morbel_progname();
	// This exit leaves g_db_fd at 0, so a later call tries again. The same holds when the first
	// path cannot be allocated.
	if (!prog || !*prog) {
		morbel_trace(MORBEL_TRACE_ERR,
			     " Cannot determine programe name.  Unable to load init script.");
		pthread_mutex_unlock(&cdb_mutex);
		return ENOENT;
	}
	fallback = !morbel_own_package(prog, own, sizeof(own));

	root = getenv("TRELB_ROOT_FS");
	if (!root)
		root = "/tmp";
	bay = morbel_bay();

	name = own;
	// One package per pass. A pass that fails sets fallback, so there are at most four passes with
	// an own package name and three without.
	for (;;) {
		char *db_path = NULL;
		int fd, err;

		if (fallback) {
			// g_db_fd is already -1 from the failed passes, so later lookups end in ENOENT without
			// another search.
			if (next_fallback == MORBEL_NFALLBACKS) {
				morbel_trace(MORBEL_TRACE_ERR,
					     " All morbel fallback packages failed for %s", prog);
				morbel_backtrace();
				pthread_mutex_unlock(&cdb_mutex);
				return ENOENT;
			}
			name = morbel_fallbacks[next_fallback++];
			morbel_trace(MORBEL_TRACE_NOTE, " Fallback attempt %d for %s: %s.cdb",
				     next_fallback, prog, name);
		}

		// With neither environment variable set, the fallback "solus" gives
		// "/tmp/morbel/0/solus.cdb".
		if (asprintf(&db_path, "%s/morbel/%s/%s.cdb", root, bay, name) < 0) {
			morbel_trace(MORBEL_TRACE_ERR,
				     " Could not initialize path to init script for %s with %s", prog, name);
			pthread_mutex_unlock(&cdb_mutex);
			return ENOENT;
		}

		fd = morbel_open_db(db_path);
		if (fd < 0) {
			__atomic_store_n(&g_db_fd, -1, __ATOMIC_RELEASE);
			morbel_trace(MORBEL_TRACE_PROGRESS, " Initializing CDB for %s", db_path);
			// A file that exists but would not open is not rebuilt: the generator reports success
			// for it, the second open fails again, and the loop moves on to the next package.
			err = morbel_generate_db(name, bay, db_path);
			if (err) {
				morbel_trace(MORBEL_TRACE_ERR, " Failed to initialize CDB for %s", db_path);
			} else {
				morbel_trace(MORBEL_TRACE_PROGRESS, " Successfully initialized CDB for %s",
					     db_path);
				fd = morbel_open_db(db_path);
			}
		}
		if (fd >= 0) {
			__atomic_store_n(&g_db_fd, fd, __ATOMIC_RELEASE);
			morbel_trace(MORBEL_TRACE_PROGRESS,
				     " Successfully initialized morbel library for %s with %s", prog, db_path);
			free(db_path);
			pthread_mutex_unlock(&cdb_mutex);
			return 0;
		}

		morbel_log_init_failure(db_path);
		free(db_path);
		fallback = true;
	}
}

// Shared by all typed getters. Connecting comes before the argument checks, so a failed connect
// returns ENOENT even for a null argument. That return and EINVAL leave *value untouched, while a
// failed lookup sets it to NULL.
extern "C" int morbel_get_string(const char *morbel_id, const char **value)
{
	const char *found = NULL;
	int rc;

	morbel_trace_once();
	if (__atomic_load_n(&g_db_fd, __ATOMIC_ACQUIRE) == 0) {
		rc = morbel_connect();
		if (rc)
			return rc;
	}
	if (!value) {
		morbel_trace(MORBEL_TRACE_ERR, " Cannot assign string from morbel_id=%s to null target",
			     morbel_id ? morbel_id : "(null)");
		return EINVAL;
	}
	if (!morbel_id)
		return EINVAL;

	pthread_mutex_lock(&cdb_mutex);
	// The key is compared without its terminating NUL, so the database must store its keys that
	// way.
	if (g_db_fd > 0 && cdb_find(&g_cdb, morbel_id, (unsigned)strlen(morbel_id)) > 0) {
		unsigned len = cdb_datalen(&g_cdb);
		const char *v = (const char *)cdb_get(&g_cdb, len, cdb_datapos(&g_cdb));
		// Handed out as text: the value must end with its NUL.
		if (v && len > 0 && v[len - 1] == '\0')
			found = v;
	}
	if (found) {
		*value = found;
		rc = 0;
	} else {
		morbel_trace(MORBEL_TRACE_ERR, " String with morbel_id %s not found in CDB", morbel_id);
		*value = NULL;
		rc = ENOENT;
	}
	// The pointer given out stays usable after the unlock, because an opened database is never
	// closed, unmapped or replaced here.
	pthread_mutex_unlock(&cdb_mutex);
	return rc;
}

// Only the first four characters count: "true" and "true1" give 1, while "TRUE", "1" and "yes"
// give 0. Unlike the numeric getters it clears *value before the lookup, so a missing id reads as
// false.
extern "C" int morbel_get_boolean(const char *morbel_id, int32_t *value)
{
	const char *s;
	int rc;

	morbel_trace_once();
	if (!value) {
		morbel_trace(MORBEL_TRACE_ERR, " Cannot assign boolean from morbel_id=%s to null target",
			     morbel_id ? morbel_id : "(null)");
		return EINVAL;
	}
	*value = 0;
	rc = morbel_get_string(morbel_id, &s);
	if (rc == 0)
		*value = strncmp(s, "true", 4) == 0;
	return rc;
}

// Text that does not start with a number gives 0 with a success result. *value keeps its old
// content when the lookup fails.
extern "C" int morbel_get_int32(const char *morbel_id, int32_t *value)
{
	const char *s;
	int rc;

	morbel_trace_once();
	if (!value) {
		morbel_trace(MORBEL_TRACE_ERR, " Cannot assign int32_p from morbel_id=%s to null target",
			     morbel_id ? morbel_id : "(null)");
		return EINVAL;
	}
	rc = morbel_get_string(morbel_id, &s);
	if (rc == 0)
		*value = (int32_t)strtol(s, NULL, 10);
	return rc;
}

// strtoull accepts a minus sign and wraps, so "-1" reads as 18446744073709551615, and larger
// numbers stop at that same maximum. The narrower unsigned getters rely on this to reject both.
extern "C" int morbel_get_u64(const char *morbel_id, uint64_t *value)
{
	const char *s;
	int rc;

	morbel_trace_once();
	if (!value) {
		morbel_trace(MORBEL_TRACE_ERR, " Cannot assign uint64_t from morbel_id=%s to null target",
			     morbel_id ? morbel_id : "(null)");
		return EINVAL;
	}
	rc = morbel_get_string(morbel_id, &s);
	if (rc == 0)
		*value = (uint64_t)strtoull(s, NULL, 10);
	return rc;
}

extern "C" int morbel_get_u32(const char *morbel_id, uint32_t *value)
{
	uint64_t v;
	int rc;

	morbel_trace_once();
	if (!value) {
		morbel_trace(MORBEL_TRACE_ERR, " Cannot assign uint32_t from morbel_id=%s to null target",
			     morbel_id ? morbel_id : "(null)");
		return EINVAL;
	}
	rc = morbel_get_u64(morbel_id, &v);
	if (rc)
		return rc;
	// "4294967295" is still accepted and "4294967296" is not. "-1" arrives here as the 64-bit
	// maximum and also ends in EOVERFLOW, with *value unchanged.
	if (v > 4294967295ULL) {
		morbel_trace(MORBEL_TRACE_ERR, " Value in morbel_id=%s too big (max=%u, found=%lld",
			     morbel_id, 4294967295U, (long long)v);
		return EOVERFLOW;
	}
	*value = (uint32_t)v;
	return 0;
}

extern "C" int morbel_get_u8(const char *morbel_id, uint8_t *value)
{
	uint64_t v;
	int rc;

	morbel_trace_once();
	if (!value) {
		morbel_trace(MORBEL_TRACE_ERR, " Cannot assign u8 from morbel_id=%s to null target",
			     morbel_id ? morbel_id : "(null)");
		return EINVAL;
	}
	rc = morbel_get_u64(morbel_id, &v);
	if (rc)
		return rc;
	// Tested on the 64-bit value before narrowing: "300" gives EOVERFLOW and not 44.
	if (v > 255) {
		morbel_trace(MORBEL_TRACE_ERR, " Value in morbel_id=%s too big (max=%u, found=%llu",
			     morbel_id, 255U, (unsigned long long)v);
		return EOVERFLOW;
	}
	*value = (uint8_t)v;
	return 0;
}
