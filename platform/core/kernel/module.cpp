// The module loader: insmod/rmmod of .ko shared objects, exported-symbol
// table, module parameters.
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/kernel.h>
#include <sim/kernel.h>

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

/* The sysfs side of module parameters (/sys/module/<name>/parameters);
 * weak here so the loader works without the sysfs model. */
extern "C" __attribute__((weak)) void sim_module_sysfs_add(struct module *) {}
extern "C" __attribute__((weak)) void sim_module_sysfs_remove(struct module *) {}
/* Runs a module's init or exit in the process context of insmod/rmmod. */
extern "C" __attribute__((weak)) int sim_run_in_process_context(int (*fn)(void *), void *arg)
{
	return fn(arg);
}
/* Reports and drops what a leaving module left behind (timers, tasklets,
 * work, interrupt handlers): the scheduler room's. */
extern "C" __attribute__((weak)) void sim_sched_module_unloading(struct module *) {}

namespace {

#ifdef TALUN_TSAN
/* The race checker does not see the unmapping inside dlclose, so the
 * shadow of a module's segments keeps the last accesses of this load; the
 * next module mapped at that address would be reported as racing with
 * them. The segments are new memory for it once the module is gone. */
extern "C" void AnnotateNewMemory(const char *file, int line, const volatile void *mem, unsigned long size);

// Has to run before dlclose, while the handle still leads to the link map and program headers. The
// ranges are collected during the walk and annotated after it.
void forget_module_memory(void *handle)
{
	struct link_map *lmap = nullptr;
	if (dlinfo(handle, RTLD_DI_LINKMAP, &lmap) != 0 || !lmap)
		return;
	struct seg { uintptr_t start; size_t len; };
	struct ctx { uintptr_t base; std::vector<seg> segs; } c{ lmap->l_addr, {} };
	dl_iterate_phdr([](struct dl_phdr_info *info, size_t, void *arg) {
		auto *c = (ctx *)arg;
		// The load base identifies the module. Returning 0 goes on to the next object, 1 ends the
		// walk.
		if (info->dlpi_addr != c->base)
			return 0;
		for (int i = 0; i < info->dlpi_phnum; i++)
			if (info->dlpi_phdr[i].p_type == PT_LOAD)
				c->segs.push_back({ info->dlpi_addr + info->dlpi_phdr[i].p_vaddr,
						    info->dlpi_phdr[i].p_memsz });
		return 1;
	}, &c);
	for (auto &sg : c.segs)
		AnnotateNewMemory(__FILE__, __LINE__, (const void *)sg.start, sg.len);
}

void unload(void *handle)
{
	forget_module_memory(handle);
	dlclose(handle);
}
#else
void unload(void *handle) { dlclose(handle); }
#endif

struct export_entry {
	const void *addr;
	struct module *owner;
	int gpl;
};

// One record per loaded module, made by insmod after mapping and parameters succeeded, and deleted
// by rmmod or after a failed init. uses and users mirror each other: if b binds an export of a,
// then a is in b's uses and b is in a's users.
struct loaded_module {
	std::string name;
	std::string path;
	void *handle;
	struct module *mod;
	std::set<loaded_module *> uses;   /* modules whose exports it binds */
	std::set<loaded_module *> users;  /* modules that bind its exports */
	size_t order;
	std::set<std::string> defined;    /* symbols its file defines */
};

// Recursive because it is taken again by the same thread: rmmod_all calls rmmod with it held, and
// exports registered while dlopen runs lock it inside insmod.
std::recursive_mutex loader_mu;
// Built on first use, so a registration made during static initialisation finds a constructed map.
std::map<std::string, export_entry> &exports()
{
	static std::map<std::string, export_entry> m;
	return m;
}
std::vector<loaded_module *> loaded;   /* load order */
size_t load_counter;
std::vector<std::string> duplicate_exports; /* found while mapping a module */
std::vector<struct kernel_param *> builtin_params;

// Falls back to the path as given when it can't be resolved, which leaves the error to whoever
// opens the file.
std::string real(const std::string &p)
{
	char buf[PATH_MAX];
	if (realpath(p.c_str(), buf))
		return buf;
	return p;
}

bool elf_symbols(const std::string &path, std::vector<std::string> &out, std::set<std::string> *defined,
		 std::string &err);

/* The defined-by-us objects whose symbols only exports may reach: the
 * kernel image library and the modules. */
const std::set<std::string> &image_symbols()
{
	static std::set<std::string> syms;
	static bool done;
	if (!done) {
		// Set before the lookup, so it is tried once. If it fails the set stays empty, and insmod
		// then finds no symbol to be the image's.
		done = true;
		void *sym = dlsym(RTLD_DEFAULT, "talun_kernel_image_marker");
		Dl_info info;
		std::vector<std::string> unused;
		std::string err;
		if (sym && dladdr(sym, &info) && info.dli_fname)
			elf_symbols(real(info.dli_fname), unused, &syms, err);
	}
	return syms;
}

loaded_module *by_name(const std::string &name)
{
	for (auto *m : loaded)
		if (m->name == name)
			return m;
	return nullptr;
}


bool elf_symbols_read(const std::string &path, std::vector<std::string> &out,
		      std::set<std::string> *defined, std::string &err);

/* What elf_symbols found in a file, kept while the file stays the same
 * (a test loads the same module file many times). */
struct SymbolCache {
	struct timespec mtime;
	off_t size;
	std::vector<std::string> undef;
	std::set<std::string> defined;
};

/* The file's dynamic symbols: the undefined, non-weak ones it needs and
 * the ones it defines. */
bool elf_symbols(const std::string &path, std::vector<std::string> &out, std::set<std::string> *defined,
		 std::string &err)
{
	static std::map<std::string, SymbolCache> cache;
	static std::mutex cache_mu;
	struct stat st;
	if (stat(path.c_str(), &st) != 0) {
		err = "cannot open";
		return false;
	}
	{
		// A hit needs the same size and the same mtime to the nanosecond, so a rebuilt file is
		// read again. The lock is not held while a file is parsed; two threads may both parse it,
		// and the later result replaces the earlier.
		std::lock_guard<std::mutex> g(cache_mu);
		auto it = cache.find(path);
		if (it != cache.end() && it->second.size == st.st_size &&
		    it->second.mtime.tv_sec == st.st_mtim.tv_sec &&
		    it->second.mtime.tv_nsec == st.st_mtim.tv_nsec) {
			out.insert(out.end(), it->second.undef.begin(), it->second.undef.end());
			if (defined)
				defined->insert(it->second.defined.begin(), it->second.defined.end());
			return true;
		}
	}
	SymbolCache c;
	c.mtime = st.st_mtim;
	c.size = st.st_size;
	if (!elf_symbols_read(path, c.undef, &c.defined, err))
		return false;
	out.insert(out.end(), c.undef.begin(), c.undef.end());
	if (defined)
		defined->insert(c.defined.begin(), c.defined.end());
	std::lock_guard<std::mutex> g(cache_mu);
	cache[path] = std::move(c);
	return true;
}

// Reads the whole file and walks its section headers. Names are appended to out, which is not
// cleared first; on failure err is set and nothing has been added.
bool elf_symbols_read(const std::string &path, std::vector<std::string> &out,
		      std::set<std::string> *defined, std::string &err)
{
	std::ifstream f(path, std::ios::binary | std::ios::ate);
	if (!f) {
		err = "cannot open";
		return false;
	}
	std::streamoff len = f.tellg();
	std::vector<char> data(len > 0 ? (size_t)len : 0);
	f.seekg(0);
	if (len <= 0 || !f.read(data.data(), len)) {
		err = "not an ELF file";
		return false;
	}
	if (data.size() < sizeof(ElfW(Ehdr)) || memcmp(data.data(), ELFMAG, SELFMAG) != 0) {
		err = "not an ELF file";
		return false;
	}
	auto *eh = reinterpret_cast<const ElfW(Ehdr) *>(data.data());
	// The section table must exist and end within the file: with 64-byte headers, 10 of them at
	// offset 1000 need at least 1640 bytes.
	if (eh->e_shoff == 0 || eh->e_shoff + (size_t)eh->e_shnum * sizeof(ElfW(Shdr)) > data.size()) {
		err = "bad section table";
		return false;
	}
	auto *sh = reinterpret_cast<const ElfW(Shdr) *>(data.data() + eh->e_shoff);
	for (int i = 0; i < eh->e_shnum; i++) {
		if (sh[i].sh_type != SHT_DYNSYM)
			continue;
		// For a dynamic symbol section, sh_link is the index of the string table that holds its
		// names.
		const ElfW(Shdr) &strs = sh[sh[i].sh_link];
		auto *syms = reinterpret_cast<const ElfW(Sym) *>(data.data() + sh[i].sh_offset);
		size_t n = sh[i].sh_size / sizeof(ElfW(Sym));
		const char *names = data.data() + strs.sh_offset;
		// Entry 0 of an ELF symbol table is the reserved null symbol.
		for (size_t k = 1; k < n; k++) {
			const char *nm = names + syms[k].st_name;
			if (!*nm)
				continue;
			// The symbol is defined here. Local ones are left out because no other object can bind
			// to them. The ELF32 macro serves both classes, as the bind bits are laid out the
			// same.
			if (syms[k].st_shndx != SHN_UNDEF) {
				if (defined && ELF32_ST_BIND(syms[k].st_info) != STB_LOCAL)
					defined->insert(nm);
				continue;
			}
			// An undefined weak symbol may stay unresolved at load, so it is no requirement.
			if (ELF32_ST_BIND(syms[k].st_info) == STB_WEAK)
				continue;
			out.push_back(nm);
		}
	}
	return true;
}

// Run this before unload: the entries hold addresses inside the module, and mod itself lies in its
// mapping.
void drop_exports_of(struct module *mod)
{
	auto &ex = exports();
	for (auto it = ex.begin(); it != ex.end();) {
		if (it->second.owner == mod)
			it = ex.erase(it);
		else
			++it;
	}
}

struct kernel_param *find_param(struct module *mod, const std::string &name)
{
	for (struct kernel_param *kp = mod->params; kp; kp = kp->next)
		if (name == kp->name)
			return kp;
	return nullptr;
}

// Applies the words in order and stops at the first failure; parameters set before it keep their
// new values. For the text a=1 b="x y" c, a gets 1, b gets x y with the quotes removed, and c gets
// a null value.
int set_params(struct module *mod, const std::string &args)
{
	size_t i = 0;
	while (i < args.size()) {
		while (i < args.size() && args[i] == ' ')
			i++;
		size_t j = i;
		bool quote = false;
		// A space ends the word only outside quotes.
		while (j < args.size() && (quote || args[j] != ' ')) {
			if (args[j] == '"')
				quote = !quote;
			j++;
		}
		if (j > i) {
			std::string word = args.substr(i, j - i);
			size_t eq = word.find('=');
			// Without '=' eq is npos, and substr then yields the whole word.
			std::string key = word.substr(0, eq);
			std::string val = eq == std::string::npos ? "" : word.substr(eq + 1);
			if (val.size() >= 2 && val.front() == '"' && val.back() == '"')
				val = val.substr(1, val.size() - 2);
			struct kernel_param *kp = find_param(mod, key);
			if (!kp) {
				printk(KERN_WARNING "%s: Unknown parameter `%s'\n", mod->name, key.c_str());
				return -ENOENT;
			}
			// A bare name passes null, which the bool types read as true and the number types
			// refuse. "flag=" is different: it passes an empty string, which parse_bool refuses.
			int ret = kp->ops->set(eq == std::string::npos ? nullptr : val.c_str(), kp);
			if (ret) {
				printk(KERN_ERR "%s: `%s' invalid for parameter `%s'\n", mod->name, val.c_str(), key.c_str());
				return ret;
			}
		}
		i = j;
	}
	return 0;
}

// call_init and call_exit fit a module's hooks to the int (*)(void *) form that
// sim_run_in_process_context takes.
int call_init(void *arg)
{
	return reinterpret_cast<struct module *>(arg)->init();
}

int call_exit(void *arg)
{
	reinterpret_cast<struct module *>(arg)->exit();
	return 0;
}

} // namespace

// The first owner keeps a name. A registration by another owner changes nothing in the table and
// is only noted in duplicate_exports, which insmod checks after mapping. The same owner may
// register again and replaces its entry.
extern "C" void sim_export_symbol(const char *name, const void *addr, struct module *owner, int gpl)
{
	std::lock_guard<std::recursive_mutex> g(loader_mu);
	auto &ex = exports();
	auto it = ex.find(name);
	if (it != ex.end() && it->second.owner != owner) {
		duplicate_exports.push_back(name);
		return;
	}
	ex[name] = {addr, owner, gpl};
}

// A module's parameters are chained through kp->next, the list find_param searches. The record is
// linked, not copied, so it must live as long as the module.
extern "C" void sim_register_param(struct module *owner, struct kernel_param *kp)
{
	std::lock_guard<std::recursive_mutex> g(loader_mu);
	if (!owner) {
		builtin_params.push_back(kp);
		return;
	}
	/* keep declaration order */
	struct kernel_param **pp = &owner->params;
	while (*pp)
		pp = &(*pp)->next;
	kp->next = nullptr;
	*pp = kp;
}

/* Reference counts are atomic, not under the loader's lock: a kernel
 * thread that a module's init starts may take one while init runs. */
extern "C" bool try_module_get(struct module *mod)
{
	// Null succeeds without counting anything, and module_put ignores null in the same way.
	if (!mod)
		return true;
	if (__atomic_load_n(&mod->going, __ATOMIC_SEQ_CST))
		return false;
	// Count first, then look at going again; rmmod does the reverse, setting going and then
	// reading the count. With sequentially consistent order at least one side sees the other. Both
	// may back off: the get fails and rmmod returns -EBUSY.
	__atomic_add_fetch(&mod->refcnt, 1, __ATOMIC_SEQ_CST);
	/* rmmod may have marked it going in between */
	if (__atomic_load_n(&mod->going, __ATOMIC_SEQ_CST)) {
		__atomic_sub_fetch(&mod->refcnt, 1, __ATOMIC_SEQ_CST);
		return false;
	}
	return true;
}

/* for a caller that already holds a reference: never refused */
extern "C" void __module_get(struct module *mod)
{
	if (mod)
		__atomic_add_fetch(&mod->refcnt, 1, __ATOMIC_SEQ_CST);
}

extern "C" void module_put(struct module *mod)
{
	if (!mod)
		return;
	// The count never drops below zero here: at 0 the loop ends without a change. A failed
	// exchange reloads old, so the test is repeated on the current value.
	int old = __atomic_load_n(&mod->refcnt, __ATOMIC_SEQ_CST);
	while (old > 0 &&
	       !__atomic_compare_exchange_n(&mod->refcnt, &old, old - 1, false, __ATOMIC_SEQ_CST,
					    __ATOMIC_SEQ_CST))
		;
}

namespace sim {

std::string module_dir()
{
	const char *d = getenv("TALUN_MODULE_DIR");
	return d ? d : "modules";
}

// Checks the file's symbols before mapping it, then sets parameters, links the record and runs
// init last, so init sees its parameters. Returns 0 or a negative errno; a failure after dlopen
// drops the module's exports, where its record is known, and unmaps it.
int insmod(const std::string &file, const std::string &args)
{
	std::lock_guard<std::recursive_mutex> g(loader_mu);
	std::string fname = file;
	if (fname.size() < 3 || fname.substr(fname.size() - 3) != ".ko")
		fname += ".ko";
	// "foo" becomes foo.ko in module_dir(), while "./foo" has a slash and becomes ./foo.ko,
	// relative to the working directory.
	std::string path = fname.find('/') == std::string::npos ? module_dir() + "/" + fname : fname;
	std::string base = path.substr(path.rfind('/') + 1);
	// Taken before symlinks are resolved, so a linked file is known by the link's name.
	std::string name = base.substr(0, base.size() - 3);
	path = real(path);

	if (by_name(name))
		return -EEXIST;

	std::vector<std::string> undef;
	std::set<std::string> defined;
	std::string err;
	if (!elf_symbols(path, undef, &defined, err)) {
		printk(KERN_ERR "%s: cannot load %s: %s\n", name.c_str(), path.c_str(), err.c_str());
		return -ENOENT;
	}

	/* Bind by name: a symbol the image or another module defines must be
	 * one it exports. Runtime-library symbols are the toolchain's. */
	/* (Module files are searched through their symbol tables: a dlsym()
	 * into a module would pin it in memory past its unload.) */
	std::set<loaded_module *> uses;
	for (auto &sym : undef) {
		// The loop below doesn't stop at a match, so of several defining modules the last loaded
		// one counts.
		loaded_module *prov = nullptr;
		for (auto *m : loaded)
			if (m->defined.count(sym))
				prov = m;
		bool in_image = !prov && image_symbols().count(sym);
		// Neither a module nor the image defines it, so it must already be visible in the process,
		// as a C library function is.
		if (!prov && !in_image && !dlsym(RTLD_DEFAULT, sym.c_str())) {
			printk(KERN_WARNING "%s: Unknown symbol %s (err 0)\n", name.c_str(), sym.c_str());
			return -ENOENT;
		}
		if (prov || in_image) {
			// Defined but not exported gets the same answer as not defined at all.
			auto it = exports().find(sym);
			if (it == exports().end()) {
				printk(KERN_WARNING "%s: Unknown symbol %s (err 0)\n", name.c_str(), sym.c_str());
				return -ENOENT;
			}
			if (prov)
				uses.insert(prov);
		}
	}

	// Emptied before dlopen because the registrations made during mapping fill it.
	duplicate_exports.clear();
	// RTLD_NOW makes an unresolved function fail here and not at its first call. RTLD_GLOBAL lets
	// modules loaded later bind to this one's symbols.
	void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
	if (!handle) {
		printk(KERN_ERR "%s: cannot load: %s\n", name.c_str(), dlerror());
		return -ENOEXEC;
	}
	auto *mod = reinterpret_cast<struct module *>(dlsym(handle, "__this_module"));
	if (!mod) {
		printk(KERN_ERR "%s: no module record\n", name.c_str());
		unload(handle);
		return -ENOEXEC;
	}
	if (!duplicate_exports.empty()) {
		for (auto &d : duplicate_exports)
			printk(KERN_ERR "%s: exports duplicate symbol %s\n", name.c_str(), d.c_str());
		// Removes the names this module did get. The entries it clashed with have another owner
		// and stay.
		drop_exports_of(mod);
		unload(handle);
		return -ENOEXEC;
	}
	int ret = set_params(mod, args);
	if (ret) {
		drop_exports_of(mod);
		unload(handle);
		return ret;
	}

	// The record is linked in before init runs, so a failing init has to have every one of these
	// steps undone below.
	auto *lm = new loaded_module{name, path, handle, mod, uses, {}, load_counter++, defined};
	mod->sim = lm;
	loaded.push_back(lm);
	for (auto *u : uses)
		u->users.insert(lm);
	sim_module_sysfs_add(mod);

	if (mod->init) {
		ret = sim_run_in_process_context(call_init, mod);
		if (ret) {
			// Timers, work and the like that init left behind go first, while the module's code is
			// still mapped; unmapping comes after the last use of mod.
			sim_sched_module_unloading(mod);
			sim_module_sysfs_remove(mod);
			for (auto *u : uses)
				u->users.erase(lm);
			loaded.erase(std::find(loaded.begin(), loaded.end(), lm));
			drop_exports_of(mod);
			unload(handle);
			delete lm;
			// A positive result is a failure too: 1 becomes -EINVAL, while -ENOMEM is passed on.
			return ret < 0 ? ret : -EINVAL;
		}
	}
	return 0;
}

int rmmod(const std::string &name_in)
{
	std::lock_guard<std::recursive_mutex> g(loader_mu);
	std::string name = name_in;
	if (name.size() > 3 && name.substr(name.size() - 3) == ".ko")
		name = name.substr(0, name.size() - 3);
	loaded_module *lm = by_name(name);
	if (!lm)
		return -ENOENT;
	/* going first, then the count: a get in between fails or is seen */
	__atomic_store_n(&lm->mod->going, 1, __ATOMIC_SEQ_CST);
	if (!lm->users.empty() || __atomic_load_n(&lm->mod->refcnt, __ATOMIC_SEQ_CST) > 0) {
		__atomic_store_n(&lm->mod->going, 0, __ATOMIC_SEQ_CST);
		std::string who;
		for (auto *u : lm->users)
			who += (who.empty() ? "" : ",") + u->name;
		printk(KERN_WARNING "%s: module is in use%s%s\n", name.c_str(),
		       who.empty() ? "" : " by: ", who.c_str());
		return -EBUSY;
	}
	// A module with an init but no exit can't be removed. going is cleared again so that
	// try_module_get works as before.
	if (lm->mod->init && !lm->mod->exit) {
		__atomic_store_n(&lm->mod->going, 0, __ATOMIC_SEQ_CST);
		return -EBUSY;
	}
	if (lm->mod->exit)
		sim_run_in_process_context(call_exit, lm->mod);
	// After exit, so that only what exit didn't clean up is reported, and before unload, since a
	// leftover timer would call into unmapped code.
	sim_sched_module_unloading(lm->mod);
	sim_module_sysfs_remove(lm->mod);
	for (auto *u : lm->uses)
		u->users.erase(lm);
	loaded.erase(std::find(loaded.begin(), loaded.end(), lm));
	drop_exports_of(lm->mod);
	unload(lm->handle);
	delete lm;
	return 0;
}

bool module_loaded(const std::string &name)
{
	std::lock_guard<std::recursive_mutex> g(loader_mu);
	return by_name(name) != nullptr;
}

std::vector<std::string> modules_loaded()
{
	std::lock_guard<std::recursive_mutex> g(loader_mu);
	std::vector<std::string> v;
	for (auto *m : loaded)
		v.push_back(m->name);
	return v;
}

// The record lies in the module's own mapping and no reference is taken, so the pointer is good
// only until the module is removed.
struct module *find_module(const std::string &name)
{
	std::lock_guard<std::recursive_mutex> g(loader_mu);
	loaded_module *lm = by_name(name);
	return lm ? lm->mod : nullptr;
}

// Looks in the mapped object and not in the export table, so a visible symbol that isn't exported
// is found too. Null if the module isn't loaded or the symbol isn't found.
void *module_symbol(const std::string &module, const std::string &symbol)
{
	std::lock_guard<std::recursive_mutex> g(loader_mu);
	loaded_module *lm = by_name(module);
	return lm ? dlsym(lm->handle, symbol.c_str()) : nullptr;
}

void rmmod_all()
{
	std::lock_guard<std::recursive_mutex> g(loader_mu);
	for (int pass = 0; pass < 64 && !loaded.empty(); pass++) {
		// A copy, since rmmod changes loaded. Newest first lets one pass do most of it: if b uses
		// a, b goes first and a then has no users. The pass limit ends the loop when a module
		// keeps refusing, such as one without an exit.
		std::vector<loaded_module *> v(loaded.rbegin(), loaded.rend());
		for (auto *m : v) {
			if (m->users.empty()) {
				// References still held are discarded, as rmmod would otherwise return -EBUSY.
				m->mod->refcnt = 0;
				rmmod(m->name);
			}
		}
	}
}

} // namespace sim

/* ---- standard parameter types ---- */

#define PARAM_NUM(type, ctype, parse, fmt) \
	static int param_set_##type##_(const char *val, const struct kernel_param *kp) \
	{ \
		ctype v; \
		if (!val) \
			return -EINVAL; \
		int ret = parse(val, 0, &v); \
		if (ret) \
			return ret; \
		*(ctype *)kp->arg = v; \
		return 0; \
	} \
	static int param_get_##type##_(char *buf, const struct kernel_param *kp) \
	{ \
		return sprintf(buf, fmt, *(ctype *)kp->arg); \
	} \
	extern "C" const struct kernel_param_ops param_ops_##type = { param_set_##type##_, param_get_##type##_ };

// Parses as long and then checks the range: -32768 is accepted, 32768 gives -EINVAL.
static int kstrtoshort_(const char *s, unsigned int base, short *res)
{
	long v;
	int ret = kstrtol(s, base, &v);
	if (ret)
		return ret;
	if (v < SHRT_MIN || v > SHRT_MAX)
		return -EINVAL;
	*res = (short)v;
	return 0;
}

// Each line makes a set and get pair and its ops table. Base 0 takes the base from the prefix:
// 0x10 is 16 and 010 is 8. The variable is written only after a successful parse, so a bad value
// leaves the old one. kp->arg must point to exactly the ctype given here.
PARAM_NUM(int, int, kstrtoint, "%d")
PARAM_NUM(uint, unsigned int, kstrtouint, "%u")
PARAM_NUM(long, long, kstrtol, "%ld")
PARAM_NUM(ulong, unsigned long, kstrtoul, "%lu")
PARAM_NUM(short, short, kstrtoshort_, "%hd")
PARAM_NUM(ushort, unsigned short, kstrtou16, "%hu")
PARAM_NUM(byte, unsigned char, kstrtou8, "%hhu")

extern "C" int param_set_int(const char *val, const struct kernel_param *kp)
{
	return param_ops_int.set(val, kp);
}

extern "C" int param_get_int(char *buffer, const struct kernel_param *kp)
{
	return param_ops_int.get(buffer, kp);
}

// Only the first character counts: "yes" and "10" are true, "no" is false, and "on" or an empty
// string gives -EINVAL with out untouched.
static int parse_bool(const char *val, bool *out)
{
	if (!val) {
		*out = true;
		return 0;
	}
	switch (val[0]) {
	case 'y': case 'Y': case '1':
		*out = true;
		return 0;
	case 'n': case 'N': case '0':
		*out = false;
		return 0;
	}
	return -EINVAL;
}

static int param_set_bool_(const char *val, const struct kernel_param *kp)
{
	bool b;
	int ret = parse_bool(val, &b);
	if (!ret)
		*(bool *)kp->arg = b;
	return ret;
}

static int param_get_bool_(char *buf, const struct kernel_param *kp)
{
	return sprintf(buf, "%c", *(bool *)kp->arg ? 'Y' : 'N');
}

// The variable holds the opposite of the parameter: setting "1" stores false, and the getter turns
// it back and prints Y.
static int param_set_invbool_(const char *val, const struct kernel_param *kp)
{
	bool b;
	int ret = parse_bool(val, &b);
	if (!ret)
		*(bool *)kp->arg = !b;
	return ret;
}

static int param_get_invbool_(char *buf, const struct kernel_param *kp)
{
	return sprintf(buf, "%c", *(bool *)kp->arg ? 'N' : 'Y');
}

// Accepts up to 1024 characters. The text must be copied, because set_params passes a pointer into
// a string that is gone when its loop moves on.
static int param_set_charp_(const char *val, const struct kernel_param *kp)
{
	if (!val)
		return -EINVAL;
	if (strlen(val) > 1024)
		return -ENOSPC;
	/* kept for the life of the process, like the kernel's boot strings */
	*(char **)kp->arg = strdup(val);
	return 0;
}

static int param_get_charp_(char *buf, const struct kernel_param *kp)
{
	const char *s = *(char **)kp->arg;
	return sprintf(buf, "%s", s ? s : "(null)");
}

extern "C" const struct kernel_param_ops param_ops_bool = { param_set_bool_, param_get_bool_ };
extern "C" const struct kernel_param_ops param_ops_invbool = { param_set_invbool_, param_get_invbool_ };
extern "C" const struct kernel_param_ops param_ops_charp = { param_set_charp_, param_get_charp_ };
