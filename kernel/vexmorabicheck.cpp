// The privilege test of the system's own kernel interfaces.
#include <linux/vexmorabicheck.h>
#include <linux/capability.h>

/* Granted exactly when the caller holds CAP_SYS_ADMIN; capable() marks the
 * task as having used a super-user privilege. The class names the asking
 * interface and does not change the outcome. */
int vexmor_capable(int call_site_class)
{
	(void)call_site_class;
	return capable(CAP_SYS_ADMIN);
}
