/* ravlet's names of the shared device-file helper. */
#pragma once
#include "kqx_devicefs.h"

DEVICEFS_DECLARE(fpga_create_devicefs, fpga_destroy_devicefs);
