/* The device-file helper under the board-controller driver's names. */
#define DEVICEFS_CREATE_FN fpga_create_devicefs
#define DEVICEFS_DESTROY_FN fpga_destroy_devicefs
#define DEVICEFS_LOG_HEADER "FPGA_CDEV"
#include "devicefs.cpp"
