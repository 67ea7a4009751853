// exec of a simulated process: the new address space with its initial
// stack, setup_arg_pages with the image's change at its common exit, then
// the new program's credentials (as load_elf_binary installs them, after
// setup_arg_pages).
#include <sim/exec.h>
#include <sim/process.h>
#include <sim/user.h>
#include <linux/sched.h>
#include <linux/mm.h>
#include <linux/cred.h>
#include <linux/capability.h>
#include <linux/rwsem.h>
#include <asm/processor.h>
#include <sim/hooks.h>
#include <sim/task_hooks.h>

#include <sys/mman.h>

extern "C" void sim_de_thread(struct task_struct *tsk);

namespace {

constexpr unsigned long STACK_RND_MAX_PAGES = 0x7FF;

/* A fixed anonymous mapping; only results in the errno range are failures
 * (on the 32-bit board a mapping above 2 GiB can come back negative). */
int map_fixed(unsigned long addr, unsigned long len, struct mm_struct *mm)
{
	int r = sim::user_map_at((uint32_t)addr, len, PROT_READ | PROT_WRITE, mm);
	return (r < 0 && r >= -4095) ? r : 0;
}

/* setup_arg_pages: moves the initial stack to its final top. */
int setup_arg_pages(struct mm_struct *mm, unsigned long stack_top)
{
	int ret = 0;
	down_write(&mm->mmap_sem);
	if (stack_top != STACK_TOP_MAX) {
		sim::user_unmap(STACK_TOP_MAX - PAGE_SIZE, PAGE_SIZE, mm);
		ret = map_fixed(stack_top - PAGE_SIZE, PAGE_SIZE, mm);
	}
	if (!ret) {
		mm->start_stack = stack_top;
		struct vm_area_struct *v = sim::user_find_vma((uint32_t)(stack_top - PAGE_SIZE), mm);
		if (v)
			v->vm_flags |= VM_GROWSDOWN;
	}
	up_write(&mm->mmap_sem);
	/* common exit, semaphore released */
	sim_hooks_setup_arg_pages_exit();
	return ret;
}

} // namespace

namespace sim {

int exec(struct task_struct *p, const ExecDesc &desc)
{
	if (!p || (p->flags & PF_KTHREAD))
		return -EINVAL;
	if (desc.randomize_stack && desc.random_pages > STACK_RND_MAX_PAGES)
		return -EINVAL;
	ActAs as(p);
	/* de_thread: a threaded process goes on in this thread alone */
	if (p == current && !thread_group_empty(p))
		sim_de_thread(p);

	/* bprm_mm_init: the initial stack area right below STACK_TOP_MAX */
	struct mm_struct *mm = sim_mm_create();
	if (!mm)
		return -ENOMEM;
	if (map_fixed(STACK_TOP_MAX - PAGE_SIZE, PAGE_SIZE, mm)) {
		sim_mm_destroy(mm);
		return -ENOMEM;
	}

	/* flush_old_exec: the old image goes */
	task_lock(p);
	struct mm_struct *old = p->mm;
	p->mm = mm;
	p->active_mm = mm;
	task_unlock(p);
	if (old)
		mmput(old);
	if (!desc.comm.empty())
		set_task_comm(p, desc.comm.c_str());
	p->flags &= ~PF_FORKNOEXEC;

	unsigned long stack_top = STACK_TOP;
	if (desc.randomize_stack)
		stack_top -= desc.random_pages << PAGE_SHIFT;
	int ret = setup_arg_pages(mm, stack_top);
	if (ret)
		return ret;

	/* load_elf_binary: the new program's credentials */
	if (desc.setuid_root || desc.drop_caps) {
		struct cred *c = prepare_creds();
		if (!c)
			return -ENOMEM;
		if (desc.setuid_root) {
			c->euid = c->suid = c->fsuid = GLOBAL_ROOT_UID;
			c->cap_permitted = CAP_FULL_SET;
			c->cap_effective = CAP_FULL_SET;
		}
		if (desc.drop_caps) {
			c->cap_permitted = CAP_EMPTY_SET;
			c->cap_effective = CAP_EMPTY_SET;
			c->cap_inheritable = CAP_EMPTY_SET;
		}
		commit_creds(c);
	}
	return 0;
}

} // namespace sim
