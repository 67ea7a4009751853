/* The kernel's board identity data, as ravlet uses them. */
#pragma once
#include <linux/vexmor_board.h>
