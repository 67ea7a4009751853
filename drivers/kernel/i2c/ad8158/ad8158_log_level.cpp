/* The shared driver log level under ad8158's names: /proc/sys/ad8158/debug. */
#define KQX_LOG_PREFIX ad8158
#define KQX_LOG_HANDLER ad8158_log_level
#define KQX_LOG_ENTRY ad8158_debug
#define KQX_LOG_DIR "ad8158"
#include "log_level.cpp"
