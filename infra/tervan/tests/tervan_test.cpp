// Shell-access gate: the dialogue on standard input and output, what the
// verifier is given, the timeout and the exit status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kPrompt =
	"Please enter the shell access response based on the above challenge within 10 mins \n"
	"Press \"Enter\" when done or to quit \n";

struct GateRun {
	std::string out;
	int status = -1;
	std::string challenge;
	std::string after_prompt;   // what followed the two prompt lines
	std::vector<std::string> verifier_args;   // as the stand-in recorded them
	bool verifier_ran = false;
};

// Runs the real gate as a child process over two pipes. Each test has its own temporary directory,
// and the record file in it shows whether the verifier ran and with which arguments.
class Gate : public ::testing::Test {
protected:
	void SetUp() override
	{
		// If the gate exits before its input is written, write then fails with an error that run
		// can report, instead of a signal killing the test program.
		signal(SIGPIPE, SIG_IGN);
		char tmpl[] = "/tmp/tervan-test.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir_ = tmpl;
		record_ = dir_ + "/verifier-args";
	}
	void TearDown() override
	{
		// The record has to go first, since rmdir removes only an empty directory. In tests where
		// the verifier did not run, unlink just fails and the result is ignored.
		unlink(record_.c_str());
		rmdir(dir_.c_str());
	}

	// Returns the child's pid, or -1 if a pipe or the fork failed. On success the caller owns both
	// descriptors and must close them and wait for the child.
	pid_t start(int *in_fd, int *out_fd, int verifier_status)
	{
		int in[2], out[2];
		if (pipe(in) != 0 || pipe(out) != 0)
			return -1;
		pid_t pid = fork();
		if (pid == 0) {
			dup2(in[0], 0);
			dup2(out[1], 1);
			// The child must not keep in[1], or it would hold its own input open and never see the
			// end of it.
			close(in[0]); close(in[1]); close(out[0]); close(out[1]);
			// An ignored signal stays ignored across exec, so the default is restored for the
			// gate.
			signal(SIGPIPE, SIG_DFL);
			setenv("OSTRIVEL_RECORD", record_.c_str(), 1);
			setenv("OSTRIVEL_STATUS", std::to_string(verifier_status).c_str(), 1);
			execl(TERVAN_GATE_PATH, TERVAN_GATE_PATH, (char *)nullptr);
			// Reached only if execl fails. _exit leaves without flushing stdio buffers copied from
			// the test program.
			_exit(127);
		}
		close(in[0]);
		// While the parent held this write end, read_all would never reach the end of the output.
		close(out[1]);
		*in_fd = in[1];
		*out_fd = out[0];
		return pid;
	}

	static std::string read_all(int fd)
	{
		std::string s;
		char buf[4096];
		ssize_t n;
		while ((n = read(fd, buf, sizeof(buf))) > 0)
			s.append(buf, (size_t)n);
		return s;
	}

	// Splits r.out and loads the verifier's record. If the heading is missing or too short,
	// challenge and after_prompt stay empty and the test's own checks fail.
	void finish(GateRun &r)
	{
		// "Challenge: <128 hex>\n" then the prompts.
		const std::string head = "Challenge: ";
		// 129 is the 128 digits and the newline after them.
		if (r.out.compare(0, head.size(), head) == 0 && r.out.size() >= head.size() + 129) {
			r.challenge = r.out.substr(head.size(), 128);
			std::string rest = r.out.substr(head.size() + 128);
			if (rest.compare(0, 1 + kPrompt.size(), "\n" + kPrompt) == 0)
				r.after_prompt = rest.substr(1 + kPrompt.size());
			else
				r.after_prompt = "<prompt missing>" + rest;
		}
		std::ifstream f(record_);
		r.verifier_ran = f.good();
		std::string line;
		while (std::getline(f, line))
			r.verifier_args.push_back(line);
	}

	// Writes all the input before reading any output, which suits inputs small enough for the pipe
	// to hold. Closing in then gives the gate an end of input.
	GateRun run(const std::string &input, int verifier_status = 0)
	{
		GateRun r;
		// A test may call run more than once, and a record left by the earlier call would make
		// verifier_ran true.
		unlink(record_.c_str());
		int in, out;
		pid_t pid = start(&in, &out, verifier_status);
		EXPECT_GT(pid, 0);
		if (pid <= 0)
			return r;
		if (!input.empty()) {
			EXPECT_EQ(write(in, input.data(), input.size()), (ssize_t)input.size());
		}
		close(in);
		r.out = read_all(out);
		close(out);
		waitpid(pid, &r.status, 0);
		finish(r);
		return r;
	}

	std::string dir_, record_;
};

bool is_hex128(const std::string &s)
{
	return s.size() == 128 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Death by a signal maps below -1000, for example -1014 for signal 14, so it cannot be mistaken
// for an exit status of 0 to 255.
int exit_code(int status)
{
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status);
}

TEST_F(Gate, VerifiedResponseGrantsAccess)
{
	GateRun r = run("QUJD+/0=\n", 0);
	ASSERT_TRUE(is_hex128(r.challenge)) << r.out;
	EXPECT_EQ(r.after_prompt, "Key verified\n");
	EXPECT_EQ(exit_code(r.status), 1);
	EXPECT_EQ(r.verifier_args,
		  (std::vector<std::string>{"SecureShell", r.challenge, "QUJD+/0="}));
}

TEST_F(Gate, RefusedResponseShowsTheRawStatus)
{
	// The gate prints what system returned, which is a wait status with the exit code in its
	// second byte: 1 shows as 256 and 3 as 768.
	GateRun r = run("abc\n", 1);
	EXPECT_EQ(r.after_prompt, "Key verification failed rc:256\n");
	EXPECT_EQ(exit_code(r.status), 0);
	EXPECT_TRUE(r.verifier_ran);

	r = run("abc\n", 3);
	EXPECT_EQ(r.after_prompt, "Key verification failed rc:768\n");
	EXPECT_EQ(exit_code(r.status), 0);
}

TEST_F(Gate, EmptyResponseCancels)
{
	// In the last input the first newline already ends the response, so the text after it is not
	// read.
	for (const char *input : {"\n", "", "\nQUJD\n"}) {
		SCOPED_TRACE(input);
		GateRun r = run(input, 0);
		ASSERT_TRUE(is_hex128(r.challenge)) << r.out;
		EXPECT_EQ(r.after_prompt, "Request cancelled\n");
		EXPECT_EQ(exit_code(r.status), 0);
		EXPECT_FALSE(r.verifier_ran);
	}
}

TEST_F(Gate, EndOfInputEndsTheResponse)
{
	GateRun r = run("QUJD", 0);
	EXPECT_EQ(r.after_prompt, "Key verified\n");
	EXPECT_EQ(exit_code(r.status), 1);
	ASSERT_EQ(r.verifier_args.size(), 3u);
	EXPECT_EQ(r.verifier_args[2], "QUJD");
}

TEST_F(Gate, CharactersOutsideTheAlphabetAreRefusedBeforeTheVerifier)
{
	// The explicit length keeps the bytes after the embedded NUL, which the gate must refuse and
	// not take as the end of the response.
	const std::string nul("ab\0c\n", 5);
	for (const std::string &input : {std::string("ab c\n"), std::string("ab;c\n"),
					 std::string("a$(id)\n"), std::string("ab-c\n"),
					 std::string("abc\r\n"), nul}) {
		SCOPED_TRACE(input);
		GateRun r = run(input, 0);
		EXPECT_EQ(r.after_prompt, "\nValidation check failed for response message\n");
		EXPECT_EQ(exit_code(r.status), 0);
		EXPECT_FALSE(r.verifier_ran);
	}
}

TEST_F(Gate, LongResponseIsCutTo399Characters)
{
	std::string resp;
	// The alphabet has 26 + 26 + 10 + 3 = 65 characters, so the 399 that are kept use each of
	// them.
	for (int i = 0; i < 500; i++)
		resp += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="[i % 65];
	GateRun r = run(resp + "\n", 0);
	EXPECT_EQ(r.after_prompt, "Key verified\n");
	ASSERT_EQ(r.verifier_args.size(), 3u);
	EXPECT_EQ(r.verifier_args[2], resp.substr(0, 399));

	// Only the first 399 characters are checked: a blank after them is
	// never read.
	r = run(std::string(399, 'A') + " ;\n", 0);
	EXPECT_EQ(r.after_prompt, "Key verified\n");
	ASSERT_EQ(r.verifier_args.size(), 3u);
	EXPECT_EQ(r.verifier_args[2], std::string(399, 'A'));
}

TEST_F(Gate, TimeoutEndsTheDialogue)
{
	int in, out;
	pid_t pid = start(&in, &out, 0);
	ASSERT_GT(pid, 0);
	// Wait for the prompts: the gate prints them once it is ready to read.
	std::string seen;
	char buf[512];
	while (seen.find(kPrompt) == std::string::npos) {
		ssize_t n = read(out, buf, sizeof(buf));
		ASSERT_GT(n, 0) << seen;
		seen.append(buf, (size_t)n);
	}
	// Sends the alarm signal directly instead of waiting out the ten minutes. The prompts are
	// flushed after the handler is installed, so having seen them means the signal will be
	// handled.
	ASSERT_EQ(kill(pid, SIGALRM), 0);
	seen += read_all(out);
	close(out);
	// Closed only after the gate has ended: an earlier end of input would count as an empty
	// response and could cancel the request before the timeout.
	close(in);
	int status;
	waitpid(pid, &status, 0);
	GateRun r;
	r.out = seen;
	finish(r);
	EXPECT_EQ(r.after_prompt, "Response timed out \n");
	EXPECT_EQ(exit_code(status), 0);
	EXPECT_FALSE(r.verifier_ran);
}

TEST_F(Gate, ChallengesDiffer)
{
	GateRun a = run("\n");
	GateRun b = run("\n");
	ASSERT_TRUE(is_hex128(a.challenge)) << a.out;
	ASSERT_TRUE(is_hex128(b.challenge)) << b.out;
	EXPECT_NE(a.challenge, b.challenge);
}

} // namespace
