// Stand-in of the platform's code-signature verifier, as the shell-access
// gate runs it:
//   ostrivel SecureShell <challenge> <response>
// It checks the form of its arguments (the usage word, a challenge of 128
// lowercase hexadecimal characters, a response of 1 to 399 Base64
// characters) and exits with 2 when they are wrong. Otherwise it appends
// its three arguments, one per line, to the file named by OSTRIVEL_RECORD
// (when set) and exits with the status in OSTRIVEL_STATUS (default 1,
// refused).
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

static bool all_of(const char *s, const char *allowed)
{
	for (; *s; s++)
		if (!strchr(allowed, *s))
			return false;
	return true;
}

int main(int argc, char **argv)
{
	static const char hex[] = "0123456789abcdef";
	static const char b64[] =
		"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

	if (argc != 4 || strcmp(argv[1], "SecureShell") != 0 ||
	    strlen(argv[2]) != 128 || !all_of(argv[2], hex) ||
	    strlen(argv[3]) == 0 || strlen(argv[3]) > 399 || !all_of(argv[3], b64)) {
		fprintf(stderr, "ostrivel: bad arguments\n");
		return 2;
	}

	const char *record = getenv("OSTRIVEL_RECORD");
	if (record && *record) {
		std::string line = std::string(argv[1]) + "\n" + argv[2] + "\n" + argv[3] + "\n";
		int fd = open(record, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
		if (fd < 0 || write(fd, line.data(), line.size()) != (ssize_t)line.size()) {
			fprintf(stderr, "ostrivel: cannot record to %s\n", record);
			return 3;
		}
		close(fd);
	}

	const char *status = getenv("OSTRIVEL_STATUS");
	if (!status || !*status)
		return 1;
	return atoi(status) & 0xff;
}
