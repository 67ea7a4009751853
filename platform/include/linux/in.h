#pragma once
/* Internet addresses and protocol numbers: the C library's definitions. */
#include <linux/types.h>
#include <linux/socket.h>
#include <netinet/in.h>
