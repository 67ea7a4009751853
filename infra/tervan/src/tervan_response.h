// tervan: the response line the user types, read and checked before the
// verifier tool is run on it.
#pragma once
#include <stddef.h>
#include <stdio.h>

#define TERVAN_RESPONSE_MAX 399

enum tervan_verdict {
	TERVAN_CANCELLED,  // an empty line (or end of input at once)
	TERVAN_INVALID,    // a character outside the response alphabet
	TERVAN_TOO_LONG,   // the verifier command would not fit its buffer
	TERVAN_VERIFY,     // cmd holds the verifier command to run
};

// Reads the response: up to the first newline or the end of input, at most
// TERVAN_RESPONSE_MAX characters (the rest of a longer line stays unread).
// response gets the characters and a NUL; returns their number.
size_t tervan_read_response(FILE *in, char response[TERVAN_RESPONSE_MAX + 1]);

// Checks the len characters of response (base64: letters, digits, '+', '/',
// '='; the alphabet also keeps shell syntax out of the command) and builds
// "<verifier_cmd> <challenge> <response>" into cmd.
enum tervan_verdict tervan_check_response(const char *response, size_t len, const char *verifier_cmd,
					  const char *challenge, char *cmd, size_t cmd_len);
