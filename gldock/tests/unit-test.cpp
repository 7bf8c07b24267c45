/* SPDX-License-Identifier: GPL-2.0-or-later */
/* gldock's pure pieces (vendor check, clock conversion), its clock as exported, and the
   library's export table. This process never calls init_opengl. */
#include "gldock.h"
#include "clock.h"
#include "vendor.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct vendor_case {
	const char *vendor;
	bool warns;
};

/* Only the exact, case-sensitive "NVIDIA" anywhere in the text keeps gldock quiet. */
static const vendor_case vendor_cases[] = {
	{"NVIDIA Corporation", false},
	{"Mesa/X.org", true},
	{"NVIDIA", false},
	{"Vendor: NVIDIA", false},
	{"xNVIDIAx", false},
	{"nvidia", true},
	{"Nvidia Corporation", true},
	{"NVIDI", true},
	{"N V I D I A", true},
	{"", true},
	{"unknown", true},
};

TEST(VendorCheck, WarnsUnlessTextContainsNvidia)
{
	for (const vendor_case &c : vendor_cases) {
		SCOPED_TRACE(c.vendor);
		char *text = nullptr;
		size_t size = 0;
		FILE *out = open_memstream(&text, &size);
		warn_unless_nvidia(out, c.vendor);
		fclose(out);
		const std::string expected =
			c.warns ? std::string(
					  "WARNING: Your system is not configured to use NVIDIA GPU by default, vendor is ") +
					  c.vendor + ".\n"
				: "";
		EXPECT_EQ(expected, text);
		free(text);
	}
}

struct clock_case {
	time_t seconds;
	long nanoseconds;
	int64_t microseconds;
};

static const clock_case clock_cases[] = {
	{0, 0, 0},
	{0, 999, 0},  /* 9 ticks */
	{0, 1000, 1}, /* 10 ticks */
	{0, 1999, 1}, /* 19 ticks */
	{0, 2000, 2},
	{0, 999999999, 999999},
	{1, 0, 1000000},
	{1700000000, 123456789, 1700000000123456},
	/* Past 2038: a 32-bit intermediate would overflow. */
	{4102444800, 500, 4102444800000000},
	/* Before 1970 the tick count is negative and truncates toward zero, not down. */
	{-1, 500, -999999},
	{-1, 999999000, -1},
};

TEST(ClockConversion, TruncatesHundredNanosecondTicksToMicroseconds)
{
	for (const clock_case &c : clock_cases) {
		SCOPED_TRACE(testing::Message() << c.seconds << " s " << c.nanoseconds << " ns");
		const timespec ts = {c.seconds, c.nanoseconds};
		EXPECT_EQ(c.microseconds, microseconds_from_timespec(&ts));
	}
}

static int64_t system_microseconds(void)
{
	using namespace std::chrono;
	return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

/* Also shows that it works before any init_opengl, since this process never calls it. */
TEST(TimeMicroseconds, FollowsTheSystemClock)
{
	/* A few milliseconds of slack for a preempted test. */
	const int64_t slack = 5000;
	for (int i = 0; i < 100; i++) {
		const int64_t before = system_microseconds();
		const int64_t t = timeMicroseconds();
		const int64_t after = system_microseconds();
		EXPECT_LE(before - slack, t);
		EXPECT_GE(after + slack, t);
	}
}

/* Counts the calls on which the clock went backwards, over `calls` calls. */
static int backward_steps(int calls)
{
	int backward = 0;
	int64_t previous = timeMicroseconds();
	for (int i = 0; i < calls; i++) {
		const int64_t now = timeMicroseconds();
		backward += now < previous;
		previous = now;
	}
	return backward;
}

TEST(TimeMicroseconds, NeverDecreasesInATightLoop)
{
	EXPECT_EQ(0, backward_steps(1000000));
}

TEST(TimeMicroseconds, CallableFromSeveralThreadsAtOnce)
{
	std::atomic<int> backward{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; t++)
		threads.emplace_back([&backward] { backward += backward_steps(200000); });
	for (std::thread &thread : threads)
		thread.join();
	EXPECT_EQ(0, backward.load());
	EXPECT_LE(std::abs(timeMicroseconds() - system_microseconds()), 5000);
}

TEST(Optimus, ExportedValueHasTheLowestBitSet)
{
	EXPECT_EQ(1u, NvOptimusEnablement);
	EXPECT_EQ(4u, sizeof(NvOptimusEnablement));
}

/* Runs nm on the built library; each element is "TYPE NAME". */
static std::set<std::string> dynamic_symbols(const char *which)
{
	const std::string command = std::string("nm -D ") + which + " '" + GLDOCK_LIBRARY + "'";
	FILE *nm = popen(command.c_str(), "r");
	std::set<std::string> symbols;
	if (!nm)
		return symbols;
	char line[512];
	while (fgets(line, sizeof(line), nm)) {
		/* Defined symbols carry an address column, undefined ones leave it blank. */
		std::vector<std::string> words;
		for (char *word = strtok(line, " \n"); word; word = strtok(nullptr, " \n"))
			words.push_back(word);
		if (words.size() >= 2)
			symbols.insert(words[words.size() - 2] + " " + words.back());
	}
	EXPECT_EQ(0, pclose(nm)) << command;
	return symbols;
}

TEST(Exports, ExactlyTheFourPlainNames)
{
	const std::set<std::string> expected = {
		"D NvOptimusEnablement",
		"T free_opengl",
		"T init_opengl",
		"T timeMicroseconds",
	};
	EXPECT_EQ(expected, dynamic_symbols("--defined-only"));
}

/* The processing library's two symbols stay imports, bound by name at load time. */
TEST(Exports, ImportsWindowAndTsrOglInit)
{
	const std::set<std::string> undefined = dynamic_symbols("--undefined-only");
	EXPECT_EQ(1u, undefined.count("U window"));
	EXPECT_EQ(1u, undefined.count("U tsrOglInit"));
}
