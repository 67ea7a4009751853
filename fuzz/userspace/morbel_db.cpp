// libmorbel reading a corrupted database: the library connects once to its
// fallback database (this program has no package of its own), a file of a
// fixed size that each input then rewrites in place (the library maps it):
// a constant database made from the input's entries, bytes changed in it
// (its tables, hash slots, record lengths), or any bytes at all; then the
// typed getters look up the input's keys and those it wrote.
#include "morbel.h"
#include "zelmot_sim.h"

#include <cdb.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kSize = 16384;
std::string root_dir, db_path, scratch_path;

/* The temporary root goes with the process (the library's mapping of the
 * database does not keep the name). */
void remove_root()
{
	unlink(db_path.c_str());
	unlink(scratch_path.c_str());
	rmdir((root_dir + "/morbel/0").c_str());
	rmdir((root_dir + "/morbel").c_str());
	rmdir(root_dir.c_str());
}

[[noreturn]] void fail(const std::string &what)
{
	fprintf(stderr, "==== fuzz: %s\n", what.c_str());
	abort();
}

std::vector<unsigned char> make_cdb(const std::vector<std::pair<std::string, std::string>> &entries)
{
	int fd = open(scratch_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
	if (fd < 0)
		fail("no scratch file");
	struct cdb_make cm;
	cdb_make_start(&cm, fd);
	for (auto &e : entries)
		cdb_make_add(&cm, e.first.data(), (unsigned)e.first.size(), e.second.data(),
			     (unsigned)e.second.size());
	cdb_make_finish(&cm);
	std::vector<unsigned char> out(kSize, 0);
	ssize_t n = pread(fd, out.data(), kSize, 0);
	close(fd);
	if (n < 0)
		fail("scratch file unreadable");
	return out;
}

void put(const std::vector<unsigned char> &bytes)
{
	int fd = open(db_path.c_str(), O_WRONLY | O_CREAT, 0644);
	if (fd < 0 || pwrite(fd, bytes.data(), kSize, 0) != (ssize_t)kSize)
		fail("the database could not be rewritten");
	close(fd);
}

void setup()
{
	static bool done;
	if (done)
		return;
	done = true;
	char dir[] = "/tmp/fuzz-morbel-XXXXXX";
	if (!mkdtemp(dir))
		fail("no temporary directory");
	std::string root = dir;
	root_dir = root;
	atexit(remove_root);
	mkdir((root + "/morbel").c_str(), 0755);
	mkdir((root + "/morbel/0").c_str(), 0755);
	setenv("TRELB_ROOT_FS", root.c_str(), 1);
	unsetenv("TRELB_BAY_LOCAL");
	db_path = root + "/morbel/0/lanq_hub.cdb";
	scratch_path = root + "/scratch.cdb";
	std::string z("on");
	z.push_back('\0');
	put(make_cdb({ { "fuzz_ready", z } }));
	const char *v = nullptr;
	if (morbel_get_string("fuzz_ready", &v) != 0 || !v || strcmp(v, "on") != 0)
		fail("libmorbel did not connect to the database");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	setup();
	zelmot_sim_clear(); /* the traces of the last input */
	size_t at = 0;
	auto u8 = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
	auto text = [&](size_t max) {
		size_t n = u8() % (max + 1);
		std::string s;
		while (n-- && at < size)
			s.push_back((char)u8());
		return s;
	};

	std::vector<std::pair<std::string, std::string>> entries;
	for (unsigned n = u8() % 8; n; n--) {
		std::string k = text(12), v = text(24);
		if (u8() % 2)
			v.push_back('\0');
		entries.push_back({ k, v });
	}
	std::vector<unsigned char> db;
	if (u8() % 8 == 0) {
		db.assign(kSize, 0);
		for (size_t i = 0; i < kSize && at < size; i++)
			db[i] = u8();
	} else {
		db = make_cdb(entries);
		/* bytes changed: in the tables mostly, in the records too */
		for (unsigned n = u8() % 12; n; n--) {
			size_t pos = u8() % 2 ? (size_t)(u8() << 3 | u8() >> 5) : (size_t)(u8() << 8 | u8());
			pos %= kSize;
			db[pos] = u8();
		}
	}
	put(db);

	std::vector<std::string> keys;
	for (auto &e : entries)
		keys.push_back(e.first);
	keys.push_back(text(20));
	keys.push_back("fuzz_ready");
	for (const std::string &k : keys) {
		const char *s = nullptr;
		int32_t b = 0, i32 = 0;
		uint64_t u64 = 0;
		uint32_t u32 = 0;
		uint8_t u8v = 0;
		if (morbel_get_string(k.c_str(), &s) == 0) {
			if (!s)
				fail("a string found as null");
			(void)strlen(s); /* it must end inside the database */
		}
		morbel_get_boolean(k.c_str(), &b);
		morbel_get_int32(k.c_str(), &i32);
		morbel_get_u64(k.c_str(), &u64);
		morbel_get_u32(k.c_str(), &u32);
		morbel_get_u8(k.c_str(), &u8v);
	}
	return 0;
}
