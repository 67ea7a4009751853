// tervan's response line: any bytes read as the gate reads them, then its
// check. A line it would hand to the verifier must be the command the gate
// means (the verifier, the challenge, the response as typed) made only of
// the response alphabet, so nothing in it is shell syntax. The verifier is
// never run.
#include "tervan_response.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

[[noreturn]] void fail(const char *what, const std::string &line)
{
	fprintf(stderr, "==== fuzz: %s: [%s]\n", what, line.c_str());
	abort();
}

bool in_alphabet(char c)
{
	return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
	       c == '/' || c == '=';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const char verifier[] = "/usr/bin/ostrivel SecureShell";
	static const char challenge[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
					"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
	char response[TERVAN_RESPONSE_MAX + 1];
	/* the first byte picks the command buffer: the gate's, or a short one */
	size_t cmd_len = size && data[0] < 16 ? data[0] * 40 : 578;
	char cmd[600];
	if (size) {
		data++;
		size--;
	}
	FILE *in = fmemopen(size ? (void *)data : (void *)"", size ? size : 1, "r");
	if (!in)
		return 0;
	if (!size)
		getc(in); /* an empty input: at its end at once */
	memset(response, 0x7f, sizeof(response));
	size_t len = tervan_read_response(in, response);
	fclose(in);

	/* what was read: the line up to its newline, at most the maximum */
	size_t want = 0;
	while (want < size && want < TERVAN_RESPONSE_MAX && data[want] != '\n')
		want++;
	if (len != want || (len && memcmp(response, data, len) != 0) || response[len] != 0)
		fail("the response read is not the line", std::string(response, len));

	memset(cmd, 0x7f, sizeof(cmd));
	enum tervan_verdict v = tervan_check_response(response, len, verifier, challenge, cmd, cmd_len);
	std::string line(response, len);
	if (cmd_len < sizeof(cmd) && cmd[cmd_len] != 0x7f)
		fail("the command ran past its buffer", line);
	bool valid = len > 0;
	for (size_t i = 0; i < len; i++)
		valid &= in_alphabet(response[i]);
	switch (v) {
	case TERVAN_CANCELLED:
		if (len)
			fail("a response was taken for a cancel", line);
		break;
	case TERVAN_INVALID:
		if (valid)
			fail("a valid response was refused", line);
		break;
	case TERVAN_TOO_LONG:
		if (!valid || strlen(verifier) + 1 + strlen(challenge) + 1 + len < cmd_len)
			fail("a command that fits was refused as too long", line);
		break;
	case TERVAN_VERIFY: {
		if (!valid)
			fail("an invalid response goes to the verifier", line);
		std::string expect = std::string(verifier) + " " + challenge + " " + line;
		if (expect != cmd)
			fail("the verifier command is not the one meant", line);
		for (size_t i = sizeof(verifier) + sizeof(challenge); cmd[i]; i++)
			if (!in_alphabet(cmd[i]))
				fail("shell syntax in the verifier command", line);
		break;
	}
	}
	return 0;
}
