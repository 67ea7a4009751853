#pragma once
/* Build configuration of the platform's discovery protocol: its OUI (the
 * SNAP organisation code) and its multicast address. The values here are
 * locally administered placeholders; a product build sets its own. */
#include <linux/types.h>

#ifndef CONFIG_TRELB_DISC_OUI
#define CONFIG_TRELB_DISC_OUI 0x02544cU
#endif
/* The discovery protocol's number behind the OUI in its SNAP header. */
#ifndef CONFIG_TRELB_DISC_PID
#define CONFIG_TRELB_DISC_PID 0x0001U
#endif
#ifndef CONFIG_TRELB_DISC_MCAST
#define CONFIG_TRELB_DISC_MCAST { 0x03, 0x54, 0x4c, 0x00, 0x00, 0x01 }
#endif

#ifdef __cplusplus
extern "C" {
#endif
/* The discovery protocol's multicast address. */
extern const u8 qlx_multi_mac[6];
#ifdef __cplusplus
}
#endif
