#pragma once
/* The one privilege test of the system's own kernel interfaces. It grants
 * exactly when the caller holds CAP_SYS_ADMIN; the class only says which
 * interface asks. */

#define VEXMOR_CAP_SYSPAGE	0	/* prctl 17, 101-107; system page at exec */
#define VEXMOR_CAP_SOCK_VRF	2	/* VRF socket option */
#define VEXMOR_CAP_FAULT_NOTIFY	3	/* prctl 18; fault notification */
#define VEXMOR_CAP_NETDEV_IOCTL	4	/* private interface ioctls */
#define VEXMOR_CAP_NETDEV_STATS	5	/* statistics-record ioctl */

#ifdef __cplusplus
extern "C" {
#endif
int vexmor_capable(int call_site_class);
#ifdef __cplusplus
}
#endif
