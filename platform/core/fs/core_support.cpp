// What the core-dump writer meets in the platform: the ELF32 big-endian
// PowerPC core format, the zap of the dumping group and the wait of its
// threads, core pipe programs, the core sysctls, argv_split, and a file
// system of regular files for the cores (ramfs).
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "vfs_internal.h"
#include "../sched/sched_sim.h"
#include <linux/kernel.h>
#include <linux/sched.h>
#include <linux/signal.h>
#include <linux/slab.h>
#include <linux/err.h>
#include <linux/uaccess.h>
#include <linux/mm.h>
#include <linux/mm_types.h>
#include <linux/coredump.h>
#include <asm/ptrace.h>
#include <sim/coredump.h>
#include <sim/user.h>

// Supplies the pieces a core dump passes through, from stopping the threads to storing the result.
// coredump_wait claims the mm and kills the other threads, elf_core_dump writes the image piece by
// piece through dump_write, and coredump_finish lets the parked threads go. The output lands in an
// in-memory regular file or in the record of a pipe program, depending on the file's operations.
// Each RamFile has its own mutex, pipe_mu guards the program records, and the scheduler's lock
// covers the claim on the mm. The sim functions at the end prepare files and programs and read
// back what was written.
void wake_for_signal_locked(struct task_struct *p, bool fatal);

extern "C" {
char core_pattern[128] = "core";
int core_uses_pid;
unsigned int core_pipe_limit;
int suid_dumpable;
}

using namespace vfs;

/* ==== regular files ==== */

namespace {

struct RamFile {
	std::mutex mu;
	std::string data;
};

// Valid only for inodes made by ram_node, as i_private has another type in pipe inodes.
RamFile *ram_of(struct file *f) { return static_cast<RamFile *>(f->f_inode->i_private); }

ssize_t ram_read(struct file *f, char __user *buf, size_t count, loff_t *pos)
{
	RamFile *r = ram_of(f);
	std::lock_guard<std::mutex> g(r->mu);
	// Reading at or past the end returns 0; it also keeps the subtraction below from wrapping.
	if (*pos >= (loff_t)r->data.size())
		return 0;
	size_t n = std::min(count, r->data.size() - (size_t)*pos);
	if (copy_to_user(buf, r->data.data() + *pos, n))
		return -EFAULT;
	*pos += n;
	return (ssize_t)n;
}

ssize_t ram_write(struct file *f, const char __user *buf, size_t count, loff_t *pos)
{
	RamFile *r = ram_of(f);
	std::string chunk(count, '\0');
	// Copied before the lock is taken, so a fault leaves the file unchanged and does not hold up
	// other users.
	if (copy_from_user(&chunk[0], buf, count))
		return -EFAULT;
	std::lock_guard<std::mutex> g(r->mu);
	// A write beyond the end first fills the gap with zero bytes.
	if ((size_t)*pos > r->data.size())
		r->data.resize(*pos);
	// Overwrites what exists and appends the rest: with 10 bytes of data, 5 bytes written at
	// position 8 replace the last 2 and leave a size of 13.
	r->data.replace(*pos, std::min(count, r->data.size() - (size_t)*pos), chunk);
	*pos += count;
	f->f_inode->i_size = (loff_t)r->data.size();
	return (ssize_t)count;
}

const struct file_operations ram_fops = {
	.llseek = default_llseek,
	.read = ram_read,
	.write = ram_write,
};

NodeRef ram_node(const NodeRef &dir, const std::string &name, umode_t mode, uid_t uid, unsigned int nlink,
		 int *err)
{
	NodeRef n = add_child(dir, name, Kind::Reg, mode, err);
	if (!n)
		return nullptr;
	auto file = std::make_shared<RamFile>();
	// The node's backend owns the RamFile; i_private is a plain pointer to the same object and
	// lives only as long as the node.
	n->backend = file;
	n->uid = uid;
	n->inode.i_uid = uid;
	n->inode.i_nlink = nlink;
	n->inode.i_private = file.get();
	n->inode.i_fop = &ram_fops;
	return n;
}

NodeRef ram_create(const NodeRef &dir, const std::string &name, umode_t mode, int *err)
{
	// Only the permission, set-id and sticky bits are kept from mode. The new file belongs to the
	// caller's fsuid and has one link.
	return ram_node(dir, name, mode & 07777, caller_fsuid(), 1, err);
}

NodeRef ram_lookup(const std::string &path)
{
	int err;
	return lookup(path, true, &err);
}

} // namespace

extern "C" int do_truncate(struct dentry *dentry, loff_t length, unsigned int, struct file *)
{
	struct inode *inode = dentry->d_inode;
	int err;
	if (should_fail("do_truncate", &err))
		return err;
	// The operations pointer shows that i_private really is a RamFile, so it must be compared
	// before the cast.
	if (!inode || inode->i_fop != &ram_fops)
		return -EINVAL;
	auto *r = static_cast<RamFile *>(inode->i_private);
	std::lock_guard<std::mutex> g(r->mu);
	// Shrinking drops the tail and growing adds zero bytes; i_size has to follow.
	r->data.resize((size_t)length);
	inode->i_size = length;
	return 0;
}

/* ==== the dumping group ==== */

extern "C" int get_dumpable(struct mm_struct *mm)
{
	return mm ? (int)(mm->flags & MMF_DUMPABLE_MASK) : 0;
}

// Returns the number of other threads killed, or a negative errno if another dump or a group exit
// came first. On success the mm stays claimed until coredump_finish.
extern "C" int coredump_wait(int exit_code, struct core_state *core_state)
{
	struct task_struct *tsk = current;
	struct mm_struct *mm = tsk->mm;
	init_completion(&core_state->startup);
	core_state->dumper.task = tsk;
	core_state->dumper.next = nullptr;
	int nr = 0;
	{
		// The checks and the claim are made under one lock, so of two threads that crash together
		// only one becomes the dumper.
		std::lock_guard<std::mutex> g(simk::mu());
		if (mm->core_state)
			return -EBUSY;
		struct signal_struct *sig = tsk->signal;
		if (signal_group_exit(sig))
			return -EAGAIN;
		mm->core_state = core_state;
		WRITE_ONCE(sig->group_exit_code, exit_code);
		WRITE_ONCE(sig->flags, SIGNAL_GROUP_EXIT);
		/* zap_threads: every other thread of the group that uses mm */
		struct task_struct *l = tsk->group_leader;
		std::vector<struct task_struct *> all{l};
		for (struct task_struct *t : l->sim->group)
			all.push_back(t);
		for (struct task_struct *t : all) {
			// Threads that are already exiting, or have given up their mm, are neither signalled
			// nor counted.
			if (t == tsk || !t->mm || t->exit_state || (t->flags & PF_EXITING))
				continue;
			sigaddset(&t->sim->pending, SIGKILL);
			t->sim->sigpending = true;
			wake_for_signal_locked(t, true);
			nr++;
		}
		atomic_set(&core_state->nr_threads, nr);
	}
	// With no other thread nobody would complete startup, so waiting would never end.
	if (nr > 0)
		wait_for_completion(&core_state->startup);
	return nr;
}

extern "C" void coredump_finish(struct mm_struct *mm, bool core_dumped)
{
	(void)core_dumped;
	struct core_state *cs = mm->core_state;
	struct core_thread *next = cs->dumper.next;
	while (next) {
		struct core_thread *cur = next;
		struct task_struct *task = cur->task;
		// next and task are read before cur->task is cleared. Clearing it tells the thread that it
		// may go on, and its entry may then vanish.
		next = cur->next;
		__atomic_store_n(&cur->task, (struct task_struct *)nullptr, __ATOMIC_SEQ_CST);
		wake_up_process(task);
	}
	mm->core_state = nullptr;
}

/* ==== the ELF core ==== */

namespace {

void put_be16(std::string &s, size_t at, uint16_t v)
{
	s[at] = (char)(v >> 8);
	s[at + 1] = (char)v;
}

void put_be32(std::string &s, size_t at, uint32_t v)
{
	// The highest byte goes first: 0x12345678 is stored as 12 34 56 78, whatever the host's byte
	// order.
	for (int i = 0; i < 4; i++)
		s[at + i] = (char)(v >> (24 - 8 * i));
}

void note(std::string &out, uint32_t type, const std::string &desc)
{
	std::string h(12, '\0');
	// The name size counts "CORE" and its terminating zero, 5 bytes, but not the padding that
	// brings the name to 8.
	put_be32(h, 0, 5);
	put_be32(h, 4, (uint32_t)desc.size());
	put_be32(h, 8, type);
	out += h;
	// The length is given because the string contains zero bytes and would otherwise end after
	// "CORE".
	out += std::string("CORE\0\0\0\0", 8);
	out += desc;
	// Pads to a multiple of 4: a 5-byte description gets 3 zero bytes, one of 268 gets none.
	out.append((4 - desc.size() % 4) % 4, '\0');
}

std::string prstatus(struct task_struct *t, int sig)
{
	// Registers start at 72 and take 48 * 4 = 192 bytes, up to 264; the last word stays 0.
	std::string d(268, '\0');
	put_be32(d, 0, (uint32_t)sig);
	put_be16(d, 12, (uint16_t)sig);
	put_be32(d, 24, (uint32_t)t->pid);
	put_be32(d, 28, t->real_parent ? (uint32_t)t->real_parent->tgid : 0);
	put_be32(d, 32, (uint32_t)t->tgid);
	put_be32(d, 36, (uint32_t)t->tgid);
	struct pt_regs *r = task_pt_regs(t);
	// Without saved registers the register area stays zero, and the note keeps its size.
	if (r) {
		uint32_t w[48] = {};
		for (int i = 0; i < 32; i++)
			w[i] = (uint32_t)r->gpr[i];
		// After the 32 general registers the order is fixed by the PowerPC core format, so
		// debuggers find each register by its position.
		w[32] = (uint32_t)r->nip;
		w[33] = (uint32_t)r->msr;
		w[34] = (uint32_t)r->orig_gpr3;
		w[35] = (uint32_t)r->ctr;
		w[36] = (uint32_t)r->link;
		w[37] = (uint32_t)r->xer;
		w[38] = (uint32_t)r->ccr;
		w[39] = (uint32_t)r->mq;
		w[40] = (uint32_t)r->trap;
		w[41] = (uint32_t)r->dar;
		w[42] = (uint32_t)r->dsisr;
		w[43] = (uint32_t)r->result;
		for (int i = 0; i < 48; i++)
			put_be32(d, 72 + 4 * i, w[i]);
	}
	return d;
}

std::string prpsinfo(struct task_struct *t)
{
	std::string d(128, '\0');
	d[1] = 'R';
	d[3] = (char)task_nice(t);
	put_be32(d, 8, __kuid_val(t->cred->uid));
	put_be32(d, 12, __kgid_val(t->cred->gid));
	put_be32(d, 16, (uint32_t)t->tgid);
	put_be32(d, 20, t->real_parent ? (uint32_t)t->real_parent->tgid : 0);
	put_be32(d, 24, (uint32_t)t->tgid);
	put_be32(d, 28, (uint32_t)t->tgid);
	memcpy(&d[32], t->comm, strnlen(t->comm, 16));
	std::string args;
	struct mm_struct *mm = t->mm;
	if (mm && mm->arg_end > mm->arg_start) {
		// The argument field runs from 48 to 128; taking at most 79 bytes leaves a terminating
		// zero.
		size_t len = std::min<size_t>(mm->arg_end - mm->arg_start, 79);
		auto bytes = sim::user_bytes((uint32_t)mm->arg_start, len, mm);
		args.assign(bytes.begin(), bytes.end());
		// Arguments are separated by zero bytes in memory: "ls\0-l\0" becomes "ls -l " and is then
		// trimmed to "ls -l".
		for (auto &c : args)
			if (c == '\0')
				c = ' ';
		while (!args.empty() && args.back() == ' ')
			args.pop_back();
	}
	memcpy(&d[48], args.data(), std::min<size_t>(args.size(), 79));
	return d;
}

struct DumpOut {
	struct file *file;
	unsigned long limit;
	unsigned long written = 0;
};

bool out_write(DumpOut &o, const std::string &s)
{
	// A piece that would pass the limit is refused whole: with a limit of 4096 and 4000 bytes
	// written, a piece of 200 fails and nothing of it is written.
	if (o.written + s.size() > o.limit)
		return false;
	if (!dump_write(o.file, s.data(), (int)s.size()))
		return false;
	o.written += s.size();
	return true;
}

// The file holds the ELF header, the program headers, the notes, zero padding up to a page border,
// and then the memory areas. Returns 1 when all of it was written and 0 otherwise, which can leave
// a partial file.
int elf_core_dump(struct coredump_params *cprm)
{
	struct task_struct *me = current;
	struct mm_struct *mm = me->mm;
	std::vector<struct vm_area_struct *> vmas = sim::user_vmas(mm);
	int sig = cprm->siginfo ? cprm->siginfo->si_signo : 0;

	std::string notes;
	// The dumping thread's status comes first, since debuggers take the first one as the thread
	// that crashed.
	note(notes, 1 /* NT_PRSTATUS */, prstatus(me, sig));
	note(notes, 3 /* NT_PRPSINFO */, prpsinfo(me));
	// The lock keeps the thread list stable during the walk.
	read_lock(&tasklist_lock);
	for (struct task_struct *t = next_thread(me); t != me; t = next_thread(t))
		note(notes, 1, prstatus(t, sig));
	read_unlock(&tasklist_lock);

	uint32_t phnum = 1 + (uint32_t)vmas.size();
	// 52 bytes of ELF header and 32 per program header: three areas and the note header give 52 +
	// 32 * 4 = 180.
	std::string head(52 + 32 * phnum, '\0');
	memcpy(&head[0], "\x7f" "ELF", 4);
	head[4] = 1;   /* ELFCLASS32 */
	head[5] = 2;   /* ELFDATA2MSB */
	head[6] = 1;   /* EV_CURRENT */
	put_be16(head, 16, 4);  /* ET_CORE */
	put_be16(head, 18, 20); /* EM_PPC */
	put_be32(head, 20, 1);
	put_be32(head, 28, 52);
	put_be16(head, 40, 52);
	put_be16(head, 42, 32);
	put_be16(head, 44, (uint16_t)phnum);
	uint32_t off = (uint32_t)head.size();
	/* PT_NOTE */
	put_be32(head, 52, 4);
	put_be32(head, 56, off);
	put_be32(head, 68, (uint32_t)notes.size());
	// Rounds up to a page. With pages of 4096 bytes, a head of 180 and notes of 436 end at 616, so
	// the data starts at 4096 after 3480 bytes of padding.
	uint32_t data_off = (uint32_t)((off + notes.size() + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1));
	uint32_t at = data_off;
	for (size_t i = 0; i < vmas.size(); i++) {
		struct vm_area_struct *v = vmas[i];
		// Slot 0 is the note header, so area i uses slot i + 1.
		size_t ph = 52 + 32 * (i + 1);
		uint32_t sz = (uint32_t)(v->vm_end - v->vm_start);
		put_be32(head, ph, 1); /* PT_LOAD */
		put_be32(head, ph + 4, at);
		put_be32(head, ph + 8, (uint32_t)v->vm_start);
		// Size in the file and size in memory are equal because every page of the area is written
		// below; leaving pages out would shift all later offsets.
		put_be32(head, ph + 16, sz);
		put_be32(head, ph + 20, sz);
		// ELF numbers the permissions read 4, write 2 and execute 1, so a readable, executable
		// area gets 5.
		uint32_t fl = 0;
		if (v->vm_flags & VM_READ)
			fl |= 4;
		if (v->vm_flags & VM_WRITE)
			fl |= 2;
		if (v->vm_flags & VM_EXEC)
			fl |= 1;
		put_be32(head, ph + 24, fl);
		put_be32(head, ph + 28, PAGE_SIZE);
		at += sz;
	}
	DumpOut o{cprm->file, cprm->limit};
	// Pieces are written one after another without seeking, so their order and sizes must match
	// the offsets stored in the header.
	if (!out_write(o, head) || !out_write(o, notes))
		return 0;
	if (!out_write(o, std::string(data_off - off - notes.size(), '\0')))
		return 0;
	for (struct vm_area_struct *v : vmas) {
		for (unsigned long a = v->vm_start; a < v->vm_end; a += PAGE_SIZE) {
			// A fresh zeroed page each time: what user_read does not fill stays zero, and a full
			// page is written in any case.
			std::string page(PAGE_SIZE, '\0');
			sim::user_read((uint32_t)a, &page[0], PAGE_SIZE, mm);
			if (!out_write(o, page))
				return 0;
		}
	}
	return 1;
}

} // namespace

extern "C" const struct linux_binfmt elf_format = { "elf", elf_core_dump, PAGE_SIZE };

extern "C" int dump_write(struct file *file, const void *addr, int nr)
{
	if (!file->f_op || !file->f_op->write)
		return 0;
	mm_segment_t old = get_fs();
	// addr is a kernel address but write expects a user pointer, so the address limit is raised
	// for the call and restored right after.
	set_fs(KERNEL_DS);
	ssize_t n = file->f_op->write(file, (const char __user *)addr, (size_t)nr, &file->f_pos);
	set_fs(old);
	// Returns 1 only if everything was written; a short write counts as failure, like an error.
	return n == nr;
}

/* ==== core pipe programs ==== */

namespace {

struct PipeProg {
	sim::PipeKind kind = sim::PipeKind::Read;
	std::string data;
	std::vector<std::string> args;
	int runs = 0;
	bool held = false;
	wait_queue_head_t wq;
	bool wq_init = false;
};

std::mutex pipe_mu;
// Entries are not erased, and a map keeps their addresses when it grows, so a PipeProg pointer may
// be used after pipe_mu is dropped.
std::map<std::string, PipeProg> &programs()
{
	static auto *m = new std::map<std::string, PipeProg>;
	return *m;
}

// One per run of a program. It holds the path and not a pointer, so writes look the record up
// under the lock.
struct PipeEnd {
	std::string path;
};

// A directory outside the visible tree, used only as a parent for pipe nodes.
NodeRef pipes_dir()
{
	static NodeRef d = [] {
		auto n = std::make_shared<Node>();
		n->name = "pipe:";
		n->kind = Kind::Dir;
		n->mode = S_IFDIR | 0700;
		return n;
	}();
	return d;
}

ssize_t pipe_write(struct file *f, const char __user *buf, size_t count, loff_t *pos)
{
	auto *end = static_cast<PipeEnd *>(f->f_inode->i_private);
	std::string chunk(count, '\0');
	if (copy_from_user(&chunk[0], buf, count))
		return -EFAULT;
	std::lock_guard<std::mutex> g(pipe_mu);
	// Data is appended whatever the position says, as in a real pipe.
	programs()[end->path].data += chunk;
	*pos += count;
	return (ssize_t)count;
}

const struct file_operations pipe_fops = {
	.write = pipe_write,
};

int allow_all(Node *, int) { return 0; }

} // namespace

extern "C" int call_usermodehelper_pipe(char *path, char **argv, char **envp, struct file **filp)
{
	(void)envp;
	int err;
	if (should_fail("call_usermodehelper_pipe", &err))
		return err;
	std::string p = path ? path : "";
	{
		std::lock_guard<std::mutex> g(pipe_mu);
		auto it = programs().find(p);
		// Only programs announced through core_pipe_program can run.
		if (it == programs().end())
			return -ENOENT;
		PipeProg &pr = it->second;
		if (!pr.wq_init) {
			init_waitqueue_head(&pr.wq);
			pr.wq_init = true;
		}
		pr.runs++;
		// Each run starts with empty data and arguments, so the records show the latest run, while
		// runs counts them all.
		pr.data.clear();
		pr.args.clear();
		for (char **a = argv; a && *a; a++)
			pr.args.push_back(*a);
		pr.held = pr.kind == sim::PipeKind::Hold;
	}
	// A growing number gives concurrent runs different node names.
	static std::atomic<int> seq{0};
	NodeRef n = add_child(pipes_dir(), std::to_string(++seq), Kind::Reg, 0200, &err);
	if (!n)
		return err;
	auto end = std::make_shared<PipeEnd>();
	end->path = p;
	n->backend = end;
	n->inode.i_private = end.get();
	n->inode.i_fop = &pipe_fops;
	n->permission = allow_all;
	long r = open_node(n, O_WRONLY, filp);
	// The name is needed only for the open, so it is removed whether or not that succeeded.
	remove_child(pipes_dir(), n->name);
	return (int)r;
}

extern "C" void wait_for_dump_helpers(struct file *file)
{
	auto *end = static_cast<PipeEnd *>(file->f_inode->i_private);
	PipeProg *pr;
	{
		std::lock_guard<std::mutex> g(pipe_mu);
		pr = &programs()[end->path];
	}
	// The lock is taken for each test and not held while sleeping, because core_pipe_release needs
	// it to clear held. Programs of other kinds are not held, so the wait ends at once.
	auto released = [&] {
		std::lock_guard<std::mutex> g(pipe_mu);
		return !pr->held;
	};
	wait_event(pr->wq, released());
}

/* ==== argv_split, file tables ==== */

extern "C" char **argv_split(gfp_t gfp, const char *str, int *argcp)
{
	int err;
	if (should_fail("argv_split", &err))
		return nullptr;
	std::vector<std::string> words;
	std::string w;
	for (const char *c = str; *c; c++) {
		if (*c == ' ' || *c == '\t') {
			// Empty words are skipped: "  a  b " gives "a" and "b".
			if (!w.empty())
				words.push_back(w);
			w.clear();
		} else {
			w.push_back(*c);
		}
	}
	if (!w.empty())
		words.push_back(w);
	// The extra element stays null and ends the list; argv_free depends on it.
	char **argv = (char **)kcalloc(words.size() + 1, sizeof(char *), gfp);
	if (!argv)
		return nullptr;
	for (size_t i = 0; i < words.size(); i++)
		argv[i] = kstrdup(words[i].c_str(), gfp);
	if (argcp)
		*argcp = (int)words.size();
	return argv;
}

extern "C" void argv_free(char **argv)
{
	for (char **a = argv; a && *a; a++)
		kfree(*a);
	kfree(argv);
}

// Leaves the file table alone and reports that nothing was displaced, so there is nothing for
// put_files_struct to drop.
extern "C" int unshare_files(void **displaced)
{
	int err;
	if (displaced)
		*displaced = nullptr;
	if (should_fail("unshare_files", &err))
		return err;
	return 0;
}

extern "C" void put_files_struct(void *) {}

/* ==== test side ==== */

namespace sim {

int ramfs_mount(const std::string &dir)
{
	NodeRef d = mkdir_p(dir, 0777);
	if (!d)
		return -ENOENT;
	// Files created in this directory from now on are backed by a RamFile.
	d->create = ram_create;
	return 0;
}

int ramfs_make_file(const std::string &path, uid_t uid, unsigned int mode, unsigned int nlink, bool regular,
		    const std::string &data)
{
	size_t slash = path.find_last_of('/');
	// path must contain a slash. "/tmp/a" splits into "/tmp" and "a"; for "/a" the slash is at 0
	// and the parent is the root.
	NodeRef dir = ram_lookup(slash == 0 ? "/" : path.substr(0, slash));
	if (!dir)
		return -ENOENT;
	int err;
	std::string name = path.substr(slash + 1);
	// A directory stands for the file that is not regular.
	if (!regular) {
		NodeRef n = add_child(dir, name, Kind::Dir, mode, &err);
		if (n)
			n->uid = n->inode.i_uid = uid;
		return n ? 0 : err;
	}
	NodeRef n = ram_node(dir, name, mode, uid, nlink, &err);
	if (!n)
		return err;
	static_cast<RamFile *>(n->inode.i_private)->data = data;
	// i_size is a separate copy and must be set along with the data, as ram_write does.
	n->inode.i_size = (loff_t)data.size();
	return 0;
}

bool ramfs_exists(const std::string &path) { return ram_lookup(path) != nullptr; }

std::string ramfs_data(const std::string &path)
{
	NodeRef n = ram_lookup(path);
	if (!n || n->inode.i_fop != &ram_fops)
		return "";
	auto *r = static_cast<RamFile *>(n->inode.i_private);
	std::lock_guard<std::mutex> g(r->mu);
	return r->data;
}

uid_t ramfs_owner(const std::string &path)
{
	NodeRef n = ram_lookup(path);
	// A missing path gives (uid_t)-1, which sets it apart from a file owned by root.
	return n ? n->inode.i_uid : (uid_t)-1;
}

void core_pipe_program(const std::string &path, PipeKind kind)
{
	std::lock_guard<std::mutex> g(pipe_mu);
	PipeProg &p = programs()[path];
	p.kind = kind;
	// The queue is set up once only; doing it again for a known path would lose the threads that
	// sleep on it.
	if (!p.wq_init) {
		init_waitqueue_head(&p.wq);
		p.wq_init = true;
	}
}

std::string core_pipe_data(const std::string &path)
{
	std::lock_guard<std::mutex> g(pipe_mu);
	auto it = programs().find(path);
	return it == programs().end() ? "" : it->second.data;
}

std::vector<std::string> core_pipe_args(const std::string &path)
{
	std::lock_guard<std::mutex> g(pipe_mu);
	auto it = programs().find(path);
	return it == programs().end() ? std::vector<std::string>() : it->second.args;
}

int core_pipe_runs(const std::string &path)
{
	std::lock_guard<std::mutex> g(pipe_mu);
	auto it = programs().find(path);
	return it == programs().end() ? 0 : it->second.runs;
}

bool core_pipe_held(const std::string &path)
{
	std::lock_guard<std::mutex> g(pipe_mu);
	auto it = programs().find(path);
	return it != programs().end() && it->second.held;
}

void core_pipe_release(const std::string &path)
{
	PipeProg *p = nullptr;
	{
		std::lock_guard<std::mutex> g(pipe_mu);
		auto it = programs().find(path);
		if (it == programs().end())
			return;
		it->second.held = false;
		p = &it->second;
	}
	// Woken threads take pipe_mu to test held, so the wakeup comes after the lock is dropped.
	wake_up_all(&p->wq);
}

// Restores the sysctl defaults and lifts all holds; the announced programs and their recorded runs
// remain.
void coredump_reset()
{
	{
		std::lock_guard<std::mutex> g(pipe_mu);
		for (auto &kv : programs())
			kv.second.held = false;
	}
	strcpy(core_pattern, "core");
	core_uses_pid = 0;
	core_pipe_limit = 0;
	suid_dumpable = 0;
}

} // namespace sim
