// /sys/module/<name>: a directory for each loaded module, with a file
// parameters/<param> for each parameter whose permission is not 0 (read
// through the parameter's get, with a newline added; written through its
// set when the permission allows writing).
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/kobject.h>
#include <linux/sysfs.h>
#include <linux/slab.h>
#include <asm/page.h>

#include "../fs/vfs_internal.h"

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace {

// Publishes a loaded module and its parameters as sysfs directories and files. Adding a module
// builds a module_kobject and one param_attribute per visible parameter, then records the result
// in a map that removal uses to find it again. Reads and writes arrive with just the attribute
// pointer, from which the handlers recover the parameter. One mutex guards both the map and the
// parameters' get and set calls.
struct param_attribute {
	struct attribute attr;
	struct kernel_param *param;
};

struct module_kobject {
	struct kobject kobj;
	struct module *mod;
	struct kobject *params; /* parameters/ */
	std::vector<param_attribute *> attrs;
};

struct kset *module_kset;

std::mutex &param_mu()
{
	static std::mutex m;
	return m;
}

// Allocated once and not freed, so the map stays usable while static destructors run.
std::map<struct module *, module_kobject *> &module_dirs()
{
	static auto *m = new std::map<struct module *, module_kobject *>;
	return *m;
}

ssize_t param_attr_show(struct kobject *, struct attribute *attr, char *buf)
{
	auto *pa = container_of(attr, param_attribute, attr);
	if (!pa->param->ops->get)
		return -EPERM;
	int count;
	{
		std::lock_guard<std::mutex> g(param_mu());
		count = pa->param->ops->get(buf, pa->param);
	}
	// Leaves room for the newline and the terminator: with a 4096-byte page, a count of 4094 fills
	// the last two bytes, while 4095 is returned unchanged. Errors and empty values pass through
	// as they are.
	if (count > 0 && (size_t)count < PAGE_SIZE - 1) {
		buf[count++] = '\n';
		buf[count] = 0;
	}
	return count;
}

ssize_t param_attr_store(struct kobject *, struct attribute *attr, const char *buf, size_t len)
{
	auto *pa = container_of(attr, param_attribute, attr);
	if (!pa->param->ops->set)
		return -EPERM;
	int err;
	{
		std::lock_guard<std::mutex> g(param_mu());
		err = pa->param->ops->set(buf, pa->param);
	}
	return err ? err : (ssize_t)len;
}

const struct sysfs_ops param_sysfs_ops = { param_attr_show, param_attr_store };

void module_kobj_release(struct kobject *kobj)
{
	delete container_of(kobj, module_kobject, kobj);
}

struct kobj_type module_ktype = { module_kobj_release, &param_sysfs_ops, nullptr };

void params_dir_release(struct kobject *kobj)
{
	kfree(kobj);
}

struct kobj_type params_ktype = { params_dir_release, &param_sysfs_ops, nullptr };

} // namespace

extern "C" void sim_module_kset_init(void)
{
	module_kset = kset_create_and_add("module", nullptr, nullptr);
}

extern "C" void sim_module_sysfs_add(struct module *mod)
{
	vfs::core_init();
	if (!mod || !module_kset)
		return;
	auto *mk = new module_kobject();
	mk->mod = mod;
	mk->kobj.kset = module_kset;
	if (kobject_init_and_add(&mk->kobj, &module_ktype, nullptr, "%s", mod->name)) {
		// The object is reference counted even after a failed add, so it goes through its release
		// function and not a direct delete.
		kobject_put(&mk->kobj);
		return;
	}
	for (struct kernel_param *kp = mod->params; kp; kp = kp->next) {
		if (!kp->perm)
			continue;
		// Made on the first visible parameter, so a module without one gets no parameters
		// directory.
		if (!mk->params) {
			mk->params = (struct kobject *)kzalloc(sizeof(struct kobject), GFP_KERNEL);
			if (!mk->params)
				break;
			if (kobject_init_and_add(mk->params, &params_ktype, &mk->kobj, "parameters")) {
				kobject_put(mk->params);
				mk->params = nullptr;
				break;
			}
		}
		auto *pa = new param_attribute;
		pa->attr.name = kp->name;
		pa->attr.mode = kp->perm;
		pa->param = kp;
		if (sysfs_create_file(mk->params, &pa->attr)) {
			delete pa;
			continue;
		}
		mk->attrs.push_back(pa);
	}
	kobject_uevent(&mk->kobj, KOBJ_ADD);
	std::lock_guard<std::mutex> g(param_mu());
	module_dirs()[mod] = mk;
}

extern "C" void sim_module_sysfs_remove(struct module *mod)
{
	module_kobject *mk;
	{
		// The entry is erased under the lock, so a second removal finds nothing. Teardown runs
		// after the lock is dropped, because the show and store handlers take it too.
		std::lock_guard<std::mutex> g(param_mu());
		auto it = module_dirs().find(mod);
		if (it == module_dirs().end())
			return;
		mk = it->second;
		module_dirs().erase(it);
	}
	if (mk->params) {
		for (auto *pa : mk->attrs)
			sysfs_remove_file(mk->params, &pa->attr);
		kobject_del(mk->params);
		kobject_put(mk->params);
	}
	// The attributes are embedded in these objects, so they are freed after their files are gone.
	for (auto *pa : mk->attrs)
		delete pa;
	mk->attrs.clear();
	kobject_uevent(&mk->kobj, KOBJ_REMOVE);
	kobject_del(&mk->kobj);
	kobject_put(&mk->kobj);
}
