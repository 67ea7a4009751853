// libmorbel: building a missing database with the package's Lua generator
// script, serialised across processes by the lock file.
#include "morbel_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <lua.hpp>

namespace {

// Carries the arguments into the protected Lua call and the result back out, since that call takes
// one pointer and returns no values. The strings are borrowed; morbel_apply_database frees root
// after the Lua state is closed.
struct morbel_gen_job {
	const char *pkg_name;
	const char *bay;
	const char *root;     // package root, ending in "mount/"
	int rc;
};

// The text belongs to the Lua value on top of the stack, so use it before that value is popped or
// the state is closed.
const char *morbel_lua_error(lua_State *L)
{
	const char *msg = lua_tostring(L, -1);
	return msg ? msg : "(error object is not a string)";
}

// Runs inside lua_cpcall, so an error outside the script's own protected
// calls (such as running out of memory) ends here and not in a Lua panic.
int morbel_gen_run(lua_State *L)
{
	morbel_gen_job *job = static_cast<morbel_gen_job *>(lua_touserdata(L, 1));
	char *script = NULL, *path = NULL, *cpath = NULL;
	int st;

	lua_pop(L, 1);
	// Preset for every early exit below; only a Lua failure or full success replaces it.
	job->rc = EINVAL;

	// The collector is paused while the libraries create their many long-lived tables, and
	// restarted before the script runs.
	lua_gc(L, LUA_GCSTOP, 0);
	luaL_openlibs(L);
	lua_gc(L, LUA_GCRESTART, 0);

	if (asprintf(&script, "%s%s", job->root, "lua/morbel/morbelTarget.lua") < 0) {
		script = NULL;
		morbel_trace(MORBEL_TRACE_ERR, " Could not initialize path to lua script.");
		goto out;
	}

	lua_getglobal(L, "package");
	if (!lua_istable(L, -1)) {
		morbel_trace(MORBEL_TRACE_ERR, " Could not load lua global \"package\".");
		lua_pop(L, 1);
		goto out;
	}
	if (asprintf(&path, "%s/lua/morbel/?.lua;%s/lua/morbel/modules/?.lua", job->root,
		     job->root) < 0) {
		path = NULL;
		morbel_trace(MORBEL_TRACE_ERR, " Could not initialize lua path.");
		lua_pop(L, 1);
		goto out;
	}
	// Lua makes its own copy of the string, so path can be freed at the end. setfield pops that
	// copy, which leaves the package table on top for cpath.
	lua_pushstring(L, path);
	lua_setfield(L, -2, "path");
	if (asprintf(&cpath, "%s/usr/trelb/%s/lua/?.so;%s/usr/%s/lua/?.so", job->root, "lib",
		     job->root, "lib") < 0) {
		cpath = NULL;
		morbel_trace(MORBEL_TRACE_ERR, " Could not initialize lua cpath.");
		lua_pop(L, 1);
		goto out;
	}
	lua_pushstring(L, cpath);
	lua_setfield(L, -2, "cpath");
	lua_pop(L, 1);

	// Loading only compiles the file; the pcall runs it, which is what defines applyDatabase.
	// Whichever step fails leaves exactly one error value, so a single pop is enough.
	if (luaL_loadfile(L, script) != 0 || lua_pcall(L, 0, 0, 0) != 0) {
		morbel_trace(MORBEL_TRACE_ERR, " Failed loading lua file, error: %s", morbel_lua_error(L));
		lua_pop(L, 1);
		job->rc = 1;
		goto out;
	}

	lua_getglobal(L, "applyDatabase");
	if (!lua_isfunction(L, -1)) {
		morbel_trace(MORBEL_TRACE_ERR, " Could not load DB init function from lua.");
		lua_pop(L, 1);
		goto out;
	}
	lua_pushstring(L, job->pkg_name);
	lua_pushstring(L, job->bay);
	// No results are requested, so the script can report failure only by raising an error. Whether
	// a usable database appeared shows when the caller opens it.
	st = lua_pcall(L, 2, 0, 0);
	if (st != 0) {
		morbel_trace(MORBEL_TRACE_ERR, " Unable to execute morbel db init lua, error: %s",
			     morbel_lua_error(L));
		lua_pop(L, 1);
		// This is a Lua status code and not an errno number; morbel_connect only tests it for
		// zero.
		job->rc = st;
		goto out;
	}
	job->rc = 0;
out:
	free(script);
	free(path);
	free(cpath);
	return 0;
}

// The package root of the running program: the package-information path
// without ".pkginfo". NULL (after a trace) when it cannot be derived.
char *morbel_package_root(void)
{
	const char *prog = morbel_progname();
	struct morbel_pkg_prefix pp;
	enum morbel_prefix_rc prc;
	char *root = NULL;

	if (!prog || !*prog) {
		morbel_trace(MORBEL_TRACE_ERR,
			     " Cannot determine programe name.  Unable to load init script.");
		return NULL;
	}
	prc = morbel_pkg_prefix_of(prog, &pp);
	if (prc == MORBEL_PREFIX_NO_MOUNT) {
		morbel_trace(MORBEL_TRACE_ERR, " Could not parse progname %s, cannot create path to script",
			     prog);
		return NULL;
	}
	if (pp.patch)
		morbel_trace(MORBEL_TRACE_NOTE, " Running from patch, use sw package instead");
	if (prc != MORBEL_PREFIX_OK ||
	    asprintf(&root, "%s%.*s%s", MORBEL_SW_ROOT, pp.rest_len, pp.rest, "mount/") < 0) {
		morbel_trace(MORBEL_TRACE_ERR, " Could not initialize path to init script.");
		return NULL;
	}
	return root;
}

int morbel_apply_database(const char *pkg_name, const char *bay)
{
	morbel_gen_job job = {pkg_name, bay, NULL, EINVAL};
	lua_State *L;
	int st;

	job.root = morbel_package_root();
	if (!job.root)
		return EINVAL;

	L = luaL_newstate();
	if (!L) {
		free((void *)job.root);
		return ENOMEM;
	}
	// A non-zero status means the error escaped morbel_gen_run, so job.rc may hold only its preset
	// value and is replaced. The message is traced before lua_close, which frees it.
	st = lua_cpcall(L, morbel_gen_run, &job);
	if (st != 0) {
		morbel_trace(MORBEL_TRACE_ERR, " Unable to execute morbel db init lua, error: %s",
			     morbel_lua_error(L));
		job.rc = st == LUA_ERRMEM ? ENOMEM : st;
	}
	lua_close(L);
	free((void *)job.root);
	return job.rc;
}

} // namespace

// Call with cdb_mutex held, as morbel_connect does. The file lock belongs to the process as a
// whole and does not keep its threads apart; the mutex does that.
int morbel_generate_db(const char *pkg_name, const char *bay, const char *db_path)
{
	struct flock fl;
	struct stat st;
	int fd, err;

	if (!pkg_name) {
		morbel_trace(MORBEL_TRACE_ERR, " File name to init not supplied");
		return EINVAL;
	}

	fd = open(MORBEL_LOCK_FILE, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
	if (fd < 0) {
		err = errno;
		morbel_trace(MORBEL_TRACE_ERR, " Could not open file %s, err= %s", MORBEL_LOCK_FILE,
			     strerror(err));
		return err;
	}
	// The zeroed start and length, counted from the beginning of the file, make the lock cover the
	// whole file however long it grows.
	memset(&fl, 0, sizeof(fl));
	fl.l_type = F_WRLCK;
	fl.l_whence = SEEK_SET;
	// Waits until the holder is done. A signal can end the wait, and its errno is then returned
	// without anything having been built.
	if (fcntl(fd, F_SETLKW, &fl) < 0) {
		err = errno;
		morbel_trace(MORBEL_TRACE_ERR, " Could not lock file %s, err= %s", MORBEL_LOCK_FILE,
			     strerror(err));
		close(fd);
		return err;
	}

	// Another process may have built the database while this one waited
	// for the lock; it may already have it mapped, so it is not rewritten.
	if (stat(db_path, &st) == 0)
		err = 0;
	else
		err = morbel_apply_database(pkg_name, bay);

	fl.l_type = F_UNLCK;
	// A failure is only traced, because closing the descriptor releases the process's lock as well
	// and the result in err still stands.
	if (fcntl(fd, F_SETLK, &fl) < 0)
		morbel_trace(MORBEL_TRACE_ERR, " Could not unlock file %s, err= %s, continuing anyway.",
			     MORBEL_LOCK_FILE, strerror(errno));
	close(fd);
	return err;
}
