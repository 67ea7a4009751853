// The punt-region hook and the values the outside punt-interface module
// reads from the kernel image.
#include <linux/syspage.h>
#include <linux/module.h>

int quorp_buffer_size = 512;
EXPORT_SYMBOL(quorp_buffer_size);

/* Nothing in this system sets a platform profile. */
struct quorp_platform_profile *quorp_platform_profile_p;
EXPORT_SYMBOL(quorp_platform_profile_p);

/* Called by the start routine right after syspage_init; the punt region
 * needs nothing here. */
void quorp_region_init(void)
{
}
