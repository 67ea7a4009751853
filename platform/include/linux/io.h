#pragma once
#include <linux/types.h>
#include <asm/io.h>
#include <asm/page.h>
