// The resource tree: claimed memory and I/O ranges, one level of children
// under each root as drivers and the PCI core claim them.
#include <linux/kernel.h>
#include <linux/ioport.h>
#include <linux/errno.h>

#include <mutex>

extern "C" {
// Tracks which address ranges are claimed under a root such as these two. Each root's children
// form a list sorted by start address without overlaps; claiming inserts into it and releasing
// unlinks. Both ends of a range are inclusive.
struct resource iomem_resource = { 0, ~(resource_size_t)0, "PCI mem", IORESOURCE_MEM, nullptr, nullptr, nullptr };
struct resource ioport_resource = { 0, 0xFFFF, "PCI IO", IORESOURCE_IO, nullptr, nullptr, nullptr };
}

namespace {
std::mutex resource_mu;
} // namespace

extern "C" int request_resource(struct resource *root, struct resource *new_res)
{
	std::lock_guard<std::mutex> g(resource_mu);
	if (!root || !new_res || new_res->end < new_res->start || new_res->start < root->start ||
	    new_res->end > root->end)
		return -EINVAL;
	struct resource **p = &root->child;
	for (; *p; p = &(*p)->sibling) {
		if ((*p)->start > new_res->end)
			break;
		// With 0x100-0x1ff claimed, a request starting at 0x1ff is busy, while one starting at
		// 0x200 moves on to the next sibling.
		if ((*p)->end >= new_res->start)
			return -EBUSY;
	}
	new_res->sibling = *p;
	new_res->parent = root;
	new_res->child = nullptr;
	*p = new_res;
	return 0;
}

extern "C" int release_resource(struct resource *old)
{
	std::lock_guard<std::mutex> g(resource_mu);
	if (!old || !old->parent)
		return -EINVAL;
	for (struct resource **p = &old->parent->child; *p; p = &(*p)->sibling) {
		if (*p == old) {
			*p = old->sibling;
			// A null parent marks the range as unclaimed, so a second release gets -EINVAL.
			old->parent = nullptr;
			old->sibling = nullptr;
			return 0;
		}
	}
	return -EINVAL;
}
