/* The shared device-file helper, compiled under kelbe_pci's names. */
#define DEVICEFS_CREATE_FN kelbe_create_devicefs
#define DEVICEFS_DESTROY_FN kelbe_destroy_devicefs
#define DEVICEFS_LOG_HEADER "KELBE_CDEV"
#include "devicefs.cpp"
