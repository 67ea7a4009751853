/* The shared driver log level under kestel's names: /proc/sys/kestel/debug. */
#define KQX_LOG_PREFIX kestel
#define KQX_LOG_HANDLER kestel_log_level
#define KQX_LOG_ENTRY kestel_debug
#define KQX_LOG_DIR "kestel"
#include "log_level.cpp"
