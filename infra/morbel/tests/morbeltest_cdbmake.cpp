// Lua module for test generator scripts:
//   require("morbeltest_cdbmake").write(path, { key = value, ... })
// writes a constant database holding exactly the given keys and values.
#include <cdb.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <lua.hpp>

// Writes a Lua table into a constant database through a sibling .tmp file, which is renamed over
// the target once the build has finished, so a failed finish leaves the old file in place.
static int cdbmake_write(lua_State *L)
{
	const char *path = luaL_checkstring(L, 1);
	luaL_checktype(L, 2, LUA_TTABLE);
	char tmp[4096];
	snprintf(tmp, sizeof(tmp), "%s.tmp", path);
	int fd = open(tmp, O_RDWR | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return luaL_error(L, "cannot create %s", tmp);
	struct cdb_make cdbm;
	cdb_make_start(&cdbm, fd);
	lua_pushnil(L);
	while (lua_next(L, 2) != 0) {
		size_t klen, vlen;
		const char *k = lua_tolstring(L, -2, &klen);
		const char *v = lua_tolstring(L, -1, &vlen);
		// Null for a value that is neither string nor number, such as a boolean or nested table:
		// the pair is skipped.
		if (k && v)
			cdb_make_add(&cdbm, k, (unsigned)klen, v, (unsigned)vlen);
		// Pops the value but leaves the key, which lua_next needs to find the next pair.
		lua_pop(L, 1);
	}
	int rc = cdb_make_finish(&cdbm);
	close(fd);
	if (rc != 0 || rename(tmp, path) != 0) {
		unlink(tmp);
		return luaL_error(L, "cannot write %s", path);
	}
	lua_pushboolean(L, 1);
	return 1;
}

extern "C" int luaopen_morbeltest_cdbmake(lua_State *L)
{
	static const luaL_Reg fns[] = {{"write", cdbmake_write}, {nullptr, nullptr}};
	luaL_register(L, "morbeltest_cdbmake", fns);
	return 1;
}
