// libmorbel: verification helpers, access counters, log appends and mkdir_p.
#include "morbel_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// Size of mkdir_p's working copy with its NUL, so the longest path taken has 4095 characters.
#define MORBEL_PATH_MAX 4096

// Held while a counter file is read, truncated and rewritten, so that threads of this process do
// not mix these steps.
static pthread_mutex_t morbel_counter_mutex = PTHREAD_MUTEX_INITIALIZER;

// Takes ownership of buf. Failures are only traced, so a caller never learns that its line was
// dropped.
void morbel_log_append(const char *path, char *buf, int len)
{
	struct flock fl;
	int fd;

	if (!buf || len == -1) {
		morbel_trace(MORBEL_TRACE_ERR, " Log buffer is empty or failed. num_bytes=%d", len);
		free(buf);
		return;
	}
	// O_NOFOLLOW makes the open fail when the last path component is a symlink. The directory is
	// not created here, so a missing one ends in the error branch too.
	fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0777);
	if (fd < 0) {
		morbel_trace(MORBEL_TRACE_ERR, " Could not open file \"%s\"", path);
		free(buf);
		return;
	}
	// With l_start and l_len zero and SEEK_SET, the lock covers the whole file however far it
	// grows.
	memset(&fl, 0, sizeof(fl));
	fl.l_type = F_WRLCK;
	fl.l_whence = SEEK_SET;
	// Waits until other processes have released their locks, so whole lines follow each other in
	// the log.
	if (fcntl(fd, F_SETLKW, &fl) < 0) {
		morbel_trace(MORBEL_TRACE_ERR, " Could not lock file %s, err= %s", path, strerror(errno));
		close(fd);
		free(buf);
		return;
	}
	if (len > 0) {
		ssize_t n = write(fd, buf, (size_t)len);
		(void)n;
	}
	fl.l_type = F_UNLCK;
	// Closing the descriptor drops the lock as well, which is why a failure here needs no more
	// than a trace.
	if (fcntl(fd, F_SETLK, &fl) < 0)
		morbel_trace(MORBEL_TRACE_ERR, " Could not unlock file %s, err= %s, continuing anyway.",
			     path, strerror(errno));
	close(fd);
	free(buf);
}

// Appends one mismatch line to the verification log and returns EINVAL.
static int morbel_stat_mismatch(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static int morbel_stat_mismatch(const char *fmt, ...)
{
	char *line = NULL;
	va_list ap;
	int len;

	va_start(ap, fmt);
	len = vasprintf(&line, fmt, ap);
	va_end(ap);
	// vasprintf leaves the pointer undefined on failure. NULL keeps the free in morbel_log_append
	// harmless.
	if (len < 0)
		line = NULL;
	morbel_log_append(MORBEL_STATS_LOG, line, len);
	return EINVAL;
}

extern "C" int morbel_stat_result_boolean(const char *morbel_id, int expected, int received)
{
	morbel_trace_once();
	if (expected == received)
		return 0;
	// The integers were compared as they are, so 2 against 1 is a mismatch although both print as
	// true.
	return morbel_stat_mismatch("%s requested %s, expected: %s received: %s\n",
				    morbel_short_progname(), morbel_id, expected ? "true" : "false",
				    received ? "true" : "false");
}

extern "C" int morbel_stat_result_string(const char *morbel_id, const char *expected,
					 const char *received)
{
	morbel_trace_once();
	if (!expected || !received) {
		morbel_trace(MORBEL_TRACE_ERR, " NULL strings passed as input");
		return EINVAL;
	}
	// Only the length of expected is compared: "abc" accepts "abcdef" but not "ab", and an empty
	// expected accepts everything.
	if (strncmp(received, expected, strlen(expected)) == 0)
		return 0;
	return morbel_stat_mismatch("%s requested %s, expected: %s received: %s\n",
				    morbel_short_progname(), morbel_id, expected, received);
}

extern "C" int morbel_stat_result_int32(const char *morbel_id, int32_t expected, int32_t received)
{
	morbel_trace_once();
	if (expected == received)
		return 0;
	return morbel_stat_mismatch("%s requested %s, expected: %i received: %i\n",
				    morbel_short_progname(), morbel_id, (int)expected, (int)received);
}

/* The 8- and 32-bit checks report alike: both print unsigned values. */
static int morbel_stat_result_unsigned(const char *morbel_id, uint32_t expected, uint32_t received)
{
	morbel_trace_once();
	if (expected == received)
		return 0;
	return morbel_stat_mismatch("%s requested %s, expected: %u received: %u\n",
				    morbel_short_progname(), morbel_id, (unsigned)expected,
				    (unsigned)received);
}

extern "C" int morbel_stat_result_u8(const char *morbel_id, uint32_t expected, uint32_t received)
{
	return morbel_stat_result_unsigned(morbel_id, expected, received);
}

extern "C" int morbel_stat_result_u32(const char *morbel_id, uint32_t expected, uint32_t received)
{
	return morbel_stat_result_unsigned(morbel_id, expected, received);
}

extern "C" int morbel_stat_result_u64(const char *morbel_id, uint64_t expected, uint64_t received)
{
	morbel_trace_once();
	if (expected == received)
		return 0;
	return morbel_stat_mismatch("%s requested %s, expected: %llu received: %llu\n",
				    morbel_short_progname(), morbel_id, (unsigned long long)expected,
				    (unsigned long long)received);
}

extern "C" void morbel_increment_counter(const char *morbel_id)
{
	char *dir = NULL, *file = NULL;
	char buf[201];
	struct stat st;
	unsigned int count;
	bool first;
	int fd;

	morbel_trace_init();
	if (!morbel_id)
		return;
	if (asprintf(&dir, "%s/%s", MORBEL_STATS_DIR, morbel_id) < 0) {
		morbel_trace(MORBEL_TRACE_ERR, " Cannot allocate memory for countPath, returning");
		return;
	}
	if (asprintf(&file, "%s/%s/%s", MORBEL_STATS_DIR, morbel_id, morbel_short_progname()) < 0) {
		morbel_trace(MORBEL_TRACE_ERR, " Cannot allocate memory for countFile, returning");
		free(dir);
		return;
	}

	// lstat does not follow links, so a symlink in the file's place counts as existing and is then
	// refused by the open below.
	first = lstat(file, &st) != 0;
	if (first) {
		morbel_trace(MORBEL_TRACE_PROGRESS, " Creating directory %s", dir);
		mkdir_p(dir);
	}
	fd = open(file, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0777);
	if (fd < 0) {
		morbel_trace(MORBEL_TRACE_ERR, " Could not open file %s", dir);
		free(dir);
		free(file);
		return;
	}

	pthread_mutex_lock(&morbel_counter_mutex);
	if (first) {
		morbel_trace(MORBEL_TRACE_PROGRESS, " First Access %s", file);
		count = 1;
	} else {
		ssize_t n;

		memset(buf, 0, sizeof(buf));
		errno = 0;
		// Reads at most 200 of the 201 bytes, so the last one stays zero and ends the text for
		// strtoul.
		n = read(fd, buf, 200);
		morbel_trace(MORBEL_TRACE_PROGRESS, " Subsequent Access %s (read %d errno %d)", file,
			     (int)n, errno);
		// Reading moved the offset. Without the seek, the write after the truncation would leave a
		// gap of zero bytes in front of the count.
		lseek(fd, 0, SEEK_SET);
		if (ftruncate(fd, 0) != 0) {
			// The count is rewritten from the start either way.
		}
		// "41\n" gives 42 and an empty file gives 1. A read that fills all 200 bytes restarts the
		// count at 0.
		count = n <= 199 ? (unsigned int)strtoul(buf, NULL, 10) + 1 : 0;
		morbel_trace(MORBEL_TRACE_PROGRESS, " Subsequent Access %s (count %d)", file, (int)count);
	}
	{
		char out[16];
		// The longest text is 4294967295 with a newline and NUL, 12 bytes.
		int len = snprintf(out, sizeof(out), "%u\n", count);
		ssize_t n = write(fd, out, (size_t)len);
		(void)n;
	}
	pthread_mutex_unlock(&morbel_counter_mutex);
	close(fd);
	free(dir);
	free(file);
}

extern "C" int mkdir_p(const char *path)
{
	char buf[MORBEL_PATH_MAX];
	size_t len;

	morbel_trace_once();
	if (!path || !*path) {
		errno = ENOENT;
		return -1;
	}
	len = strlen(path);
	if (len >= MORBEL_PATH_MAX) {
		morbel_trace(MORBEL_TRACE_ERR, " Cannot map %s into %zu sized array", path,
			     (size_t)MORBEL_PATH_MAX);
		errno = ENAMETOOLONG;
		return -1;
	}
	if ((size_t)snprintf(buf, sizeof(buf), "%s", path) != len) {
		errno = ENOMEM;
		return -1;
	}
	// Starts at 1 because the leading slash of an absolute path names nothing to create. For
	// "/a/b/c" the loop makes "/a" and "/a/b", and the last mkdir makes the full path.
	for (size_t i = 1; i < len; i++) {
		if (buf[i] != '/')
			continue;
		buf[i] = '\0';
		// A plain file in the middle passes here as EEXIST, and the next level then fails with
		// ENOTDIR.
		if (mkdir(buf, 0700) != 0 && errno != EEXIST) {
			buf[i] = '/';
			return -1;
		}
		buf[i] = '/';
	}
	// After a trailing slash the loop has already made the last directory, so EEXIST is the normal
	// outcome here.
	if (mkdir(buf, 0700) != 0 && errno != EEXIST)
		return -1;
	return 0;
}
