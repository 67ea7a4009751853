// tervan: shell-access gate. Prints a random challenge, reads the user's
// response and has the verifier tool check it. Exit status 1 means the
// response was verified; 0 means anything else.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <openssl/rand.h>

#include "sha512.h"
#include "tervan_response.h"

#ifndef TERVAN_VERIFIER
#define TERVAN_VERIFIER "/usr/bin/ostrivel"
#endif

#define TERVAN_VERIFIER_CMD   TERVAN_VERIFIER " SecureShell"
#define TERVAN_RANDOM_LEN     64
#define TERVAN_CHALLENGE_LEN  (2 * SHA512_DIGEST_LEN)
#define TERVAN_TIMEOUT_SEC    600

// "<verifier> SecureShell <challenge> <response>" and its NUL.
static constexpr size_t tervan_cmd_needed =
	sizeof(TERVAN_VERIFIER_CMD) + 1 + TERVAN_CHALLENGE_LEN + 1 + TERVAN_RESPONSE_MAX;
static constexpr size_t TERVAN_CMD_LEN = tervan_cmd_needed > 578 ? tervan_cmd_needed : 578;

static void tervan_timeout(int sig)
{
	static const char msg[] = "Response timed out \n";
	ssize_t rc = write(STDOUT_FILENO, msg, sizeof(msg) - 1);

	(void)sig;
	(void)rc;
	_exit(0);
}

int main(void)
{
	unsigned char random[TERVAN_RANDOM_LEN];
	uint8_t digest[SHA512_DIGEST_LEN];
	char challenge[TERVAN_CHALLENGE_LEN + 1];
	char response[TERVAN_RESPONSE_MAX + 1];
	char cmd[TERVAN_CMD_LEN];
	struct sha512_ctx sha;
	struct sigaction sa;
	size_t len;
	int rc;

	if (RAND_bytes(random, sizeof(random)) != 1)
		return 0;

	sha512_start(&sha);
	sha512_add(&sha, random, sizeof(random));
	sha512_finish(&sha, digest);
	for (int i = 0; i < SHA512_DIGEST_LEN; i++)
		snprintf(challenge + 2 * i, 3, "%02x", digest[i]);

	printf("Challenge: %s\n", challenge);
	puts("Please enter the shell access response based on the above challenge within 10 mins ");
	puts("Press \"Enter\" when done or to quit ");

	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = tervan_timeout;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGALRM, &sa, NULL);
	alarm(TERVAN_TIMEOUT_SEC);

	// Flushed only now, with the timeout handler in place: once the prompt
	// is seen the gate is waiting for the response.
	fflush(stdout);

	len = tervan_read_response(stdin, response);
	switch (tervan_check_response(response, len, TERVAN_VERIFIER_CMD, challenge, cmd, sizeof(cmd))) {
	case TERVAN_CANCELLED:
		puts("Request cancelled");
		return 0;
	case TERVAN_INVALID:
		puts("\nValidation check failed for response message");
		return 0;
	case TERVAN_TOO_LONG:
		return 0;
	case TERVAN_VERIFY:
		break;
	}
	rc = system(cmd);
	alarm(0);

	if (rc == 0) {
		puts("Key verified");
		return 1;
	}
	printf("Key verification failed rc:%d\n", rc);
	return 0;
}
