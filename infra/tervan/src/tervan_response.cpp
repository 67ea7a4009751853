/*
 * Reads the typed line into a bounded, NUL-terminated buffer, then refuses it if it is empty or
 * has a character outside the alphabet, before its text goes into a command.
 */
#include "tervan_response.h"

static bool tervan_allowed(char c)
{
	return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
	       c == '+' || c == '/' || c == '=';
}

size_t tervan_read_response(FILE *in, char response[TERVAN_RESPONSE_MAX + 1])
{
	size_t len = 0;
	int c;

	while (len < TERVAN_RESPONSE_MAX) {
		c = getc(in);
		if (c == EOF || c == '\n')
			break;
		response[len++] = (char)c;
	}
	response[len] = '\0';
	return len;
}

enum tervan_verdict tervan_check_response(const char *response, size_t len, const char *verifier_cmd,
					  const char *challenge, char *cmd, size_t cmd_len)
{
	int rc;

	if (len == 0)
		return TERVAN_CANCELLED;
	for (size_t i = 0; i < len; i++)
		if (!tervan_allowed(response[i]))
			return TERVAN_INVALID;
	rc = snprintf(cmd, cmd_len, "%s %s %.*s", verifier_cmd, challenge, (int)len, response);
	// snprintf returns the length it needed without the NUL, so a value equal to cmd_len already
	// means a cut-off command.
	if (rc < 0 || (size_t)rc >= cmd_len)
		return TERVAN_TOO_LONG;
	return TERVAN_VERIFY;
}
