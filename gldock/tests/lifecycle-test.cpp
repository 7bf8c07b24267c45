/* SPDX-License-Identifier: GPL-2.0-or-later */
/* gldock's life cycle against real GLFW and Mesa: each case runs gldock-case in a fresh
   process, with the environment it needs, and compares the whole stderr transcript (gldock's
   messages interleaved with what the driver observed) and the exit status. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

struct run_result {
	int status; /* exit status, or -1 when the driver did not exit normally */
	std::string err;
	std::string out;
};

static std::string read_all(int fd)
{
	std::string text;
	char buffer[4096];
	ssize_t n;
	while ((n = read(fd, buffer, sizeof(buffer))) > 0)
		text.append(buffer, (size_t)n);
	return text;
}

/* Runs the driver with `name` as its case. `unset` names a variable to remove from the
   child's environment, `set` is a NAME=VALUE to add; either may be null. */
static run_result run_driver(const char *name, const char *unset, const char *set)
{
	int err_pipe[2];
	if (pipe(err_pipe) != 0)
		return {-1, "pipe failed", ""};
	FILE *out_file = tmpfile();
	const pid_t pid = fork();
	if (pid == 0) {
		dup2(err_pipe[1], STDERR_FILENO);
		dup2(fileno(out_file), STDOUT_FILENO);
		close(err_pipe[0]);
		close(err_pipe[1]);
		if (unset)
			unsetenv(unset);
		if (set)
			putenv(strdup(set));
		execl(GLDOCK_CASE, GLDOCK_CASE, name, (char *)nullptr);
		_exit(127);
	}
	close(err_pipe[1]);
	run_result result;
	result.err = read_all(err_pipe[0]);
	close(err_pipe[0]);
	int wstatus = 0;
	waitpid(pid, &wstatus, 0);
	result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
	rewind(out_file);
	result.out = read_all(fileno(out_file));
	fclose(out_file);
	return result;
}

/* Runs the driver like run_driver, again up to twice when the X server refused the
   connection. The Xvfb on these machines now and then refuses a connection that comes while
   other clients connect and disconnect (connect() fails with EAGAIN or is reset; about one
   run in 150 at eight parallel tests); gldock never opens the display itself. */
static run_result run_driver_patiently(const char *name, const char *unset, const char *set)
{
	run_result result = run_driver(name, unset, set);
	for (int retry = 0; retry < 2 && result.err.find("Error: X11: Failed to open display") != std::string::npos;
	     retry++) {
		usleep(100000);
		result = run_driver(name, unset, set);
	}
	return result;
}

static std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);)
		lines.push_back(line);
	return lines;
}

static void replace_all(std::string &text, const std::string &from, const std::string &to)
{
	for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
		text.replace(at, from.size(), to);
}

/* The vendor as the driver read it through the resolver; empty when no context came up. */
static std::string vendor_in(const std::string &transcript)
{
	for (const std::string &line : lines_of(transcript))
		if (line.rfind("vendor: ", 0) == 0)
			return line.substr(8);
	return "";
}

/* Fills in the expected transcript: "{warning}" lines become gldock's vendor warning, or
   nothing on NVIDIA, "{vendor}" the vendor text. */
static std::string expected_for(std::string expected, const std::string &vendor)
{
	const std::string warning =
		vendor.find("NVIDIA") == std::string::npos
			? "WARNING: Your system is not configured to use NVIDIA GPU by default, vendor is " + vendor +
				  ".\n"
			: "";
	replace_all(expected, "{warning}\n", warning);
	replace_all(expected, "{vendor}", vendor);
	return expected;
}

/* Copies the actual transcript, replacing each line that an expected "PREFIX{any}" line
   matches (same prefix, some text after it) by that expected line, so that GLFW's own wording
   of a failure need not be pinned down while everything else is compared exactly. */
static std::string with_wildcards(const std::string &expected, const std::string &actual)
{
	const std::vector<std::string> want = lines_of(expected);
	std::vector<std::string> got = lines_of(actual);
	for (size_t i = 0; i < want.size() && i < got.size(); i++) {
		const size_t at = want[i].find("{any}");
		if (at != std::string::npos && at + 5 == want[i].size() && got[i].size() > at &&
		    got[i].compare(0, at, want[i], 0, at) == 0)
			got[i] = want[i];
	}
	std::string joined;
	for (const std::string &line : got)
		joined += line + "\n";
	return joined;
}

struct lifecycle_case {
	const char *test;
	const char *driver_case;
	const char *unset_env;
	const char *set_env;
	int exit_status;
	const char *transcript;
};

/* What the driver prints after every successful init_opengl: the window it sees is the one
   tsrOglInit saw, current, hidden, with our size and title, and the resolver that tsrOglInit
   received queries and renders on a 3.3 core forward-compatible context. */
#define INIT_OK(call)                                                   \
	"-- init_opengl\n"                                              \
	"{warning}\n"                                                   \
	"tsrOglInit: call " call ", window set, context current\n"      \
	"window: as published, current\n"                               \
	"window: 1024x1024, hidden, \"Tessaro Capture and Encoding\"\n" \
	"context: 3.3 or later, core, forward-compatible\n"             \
	"vendor: {vendor}\n"                                            \
	"pixel: 51 102 153 255\n"

static const lifecycle_case lifecycle_cases[] = {
	{"Init", "init", nullptr, nullptr, 0,
	 INIT_OK("1") "exit: tsrOglInit calls 1, window published, GLFW initialised\n"},
	/* glfwInit fails: exit handlers still run, nothing was published, nothing to terminate. */
	{"NoDisplay", "init", "DISPLAY", nullptr, 1,
	 "-- init_opengl\n"
	 "Error: {any}\n"
	 "exit: tsrOglInit calls 0, window sentinel, GLFW terminated\n"},
	/* Mesa then offers no 3.3 core context, so window creation fails after glfwInit. */
	{"NoCoreContext", "init", nullptr, "MESA_GL_VERSION_OVERRIDE=3.0", 1,
	 "-- init_opengl\n"
	 "Error: {any}\n"
	 "exit: tsrOglInit calls 0, window null, GLFW terminated\n"},
	{"InitFreeInit", "init-free-init", nullptr, nullptr, 0,
	 INIT_OK("1") "-- free_opengl\n" INIT_OK("2") "exit: tsrOglInit calls 2, window published, GLFW initialised\n"},
	/* The first window lives on beside the second until free_opengl terminates GLFW. */
	{"InitTwice", "init-twice", nullptr, nullptr, 0,
	 INIT_OK("1") INIT_OK("2") "first window: distinct, still 1024x1024\n"
				   "-- free_opengl\n"
				   "exit: tsrOglInit calls 2, window published, GLFW terminated\n"},
	{"FreeBeforeInit", "free", nullptr, nullptr, 0,
	 "-- free_opengl\n"
	 "exit: tsrOglInit calls 0, window sentinel, GLFW terminated\n"},
	/* The error callback outlives glfwTerminate, so the stray glfwDestroyWindow is reported. */
	{"SecondFree", "init-free-free", nullptr, nullptr, 0,
	 INIT_OK("1") "-- free_opengl\n"
		      "-- free_opengl\n"
		      "Error: The GLFW library is not initialized\n"
		      "exit: tsrOglInit calls 1, window published, GLFW terminated\n"},
	{"ResolveAfterFree", "resolve-after-free", nullptr, nullptr, 0,
	 INIT_OK("1") "-- free_opengl\n"
		      "Error: The GLFW library is not initialized\n"
		      "resolve glGetString after free: null\n"
		      "exit: tsrOglInit calls 1, window published, GLFW terminated\n"},
	{"ResolveOnOtherThread", "resolve-on-other-thread", nullptr, nullptr, 0,
	 INIT_OK("1") "Error: {any}\n"
		      "resolve glGetString on another thread: null\n"
		      "context on the init thread: current\n"
		      "-- free_opengl\n"
		      "exit: tsrOglInit calls 1, window published, GLFW terminated\n"},
};

/* Keeps the test names readable where GoogleTest shows the parameter. */
static void PrintTo(const lifecycle_case &c, std::ostream *out)
{
	*out << c.driver_case;
}

class Lifecycle : public testing::TestWithParam<lifecycle_case> {};

TEST_P(Lifecycle, TranscriptAndExitStatus)
{
	const lifecycle_case &c = GetParam();
	const run_result r = run_driver_patiently(c.driver_case, c.unset_env, c.set_env);
	const std::string expected = expected_for(c.transcript, vendor_in(r.err));
	EXPECT_EQ(expected, with_wildcards(expected, r.err));
	EXPECT_EQ(c.exit_status, r.status);
	EXPECT_EQ("", r.out) << "gldock writes only to stderr";
}

INSTANTIATE_TEST_SUITE_P(Gldock, Lifecycle, testing::ValuesIn(lifecycle_cases),
			 [](const testing::TestParamInfo<lifecycle_case> &info) { return info.param.test; });
