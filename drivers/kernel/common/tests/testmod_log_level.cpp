/* The log level under the board-controller driver's names. */
#define KQX_LOG_PREFIX cpld
#define KQX_LOG_HANDLER cpld_log_level
#define KQX_LOG_ENTRY cpld_debug
#define KQX_LOG_DIR "cpld"
#include "log_level.cpp"
