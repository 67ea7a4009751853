// Runs the lookups given as pairs "<kind> <id>" on the command line, in
// order, and prints one line per lookup:
//   <kind> <id> rc=<result> value=<value>
// A value the call did not touch prints as "(untouched)", a null text
// pointer as "(null)".
#include <stdio.h>
#include <string.h>

#include "morbel.h"

int main(int argc, char **argv)
{
	for (int i = 1; i + 1 < argc; i += 2) {
		const char *kind = argv[i], *id = argv[i + 1];
		char value[64] = "(untouched)";
		int rc;

		if (strcmp(kind, "string") == 0) {
			static const char untouched[] = "";
			const char *s = untouched;
			rc = morbel_get_string(id, &s);
			if (!s)
				snprintf(value, sizeof(value), "(null)");
			else if (s != untouched)
				snprintf(value, sizeof(value), "%s", s);
		} else if (strcmp(kind, "u32") == 0) {
			uint32_t v = 0xdeadbeef;
			rc = morbel_get_u32(id, &v);
			if (v != 0xdeadbeef)
				snprintf(value, sizeof(value), "%u", v);
		} else {
			fprintf(stderr, "unknown kind %s\n", kind);
			return 2;
		}
		printf("%s %s rc=%d value=%s\n", kind, id, rc, value);
	}
	return 0;
}
