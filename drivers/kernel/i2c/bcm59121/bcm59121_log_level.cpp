/* The shared driver log level under bcm59121's names: /proc/sys/bcm59121/debug. */
#define KQX_LOG_PREFIX bcm59121
#define KQX_LOG_HANDLER bcm59121_log_level
#define KQX_LOG_ENTRY bcm59121_debug
#define KQX_LOG_DIR "bcm59121"
#include "log_level.cpp"
