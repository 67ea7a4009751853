/* The shared device-file helper's destroy step, under pakvo's name. */
#define DEVICEFS_DESTROY_FN vpkt_destroy_devicefs
#define DEVICEFS_LOG_HEADER "VPKT_CDEV"
#include "devicefs.cpp"
