// Stand-in of the platform's assertion routine.
#include "plat_assert.h"

#include <stdio.h>
#include <stdlib.h>

extern "C" void plat_assert_fail(const char *expr, const char *file, int line)
{
	fprintf(stderr, "assertion \"%s\" failed: file \"%s\", line %d\n",
		expr ? expr : "?", file ? file : "?", line);
	fflush(stderr);
	abort();
}
