#pragma once

/* Helpers shared by the unit tests: a log capture, bit-exact float checks and settings objects
 * built from the filter's own defaults. */

#include "lensfold.h"

#include <gtest/gtest.h>
#include <util/base.h>

#include <bit>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace unit {

struct log_line {
	int level;
	std::string text;
};

/* Collects every line libobs's logging receives while alive; puts the previous handler back
 * (libobs's default one) when it goes. */
class log_capture {
public:
	log_capture()
	{
		base_get_log_handler(&previous_handler, &previous_param);
		base_set_log_handler(handle, this);
	}
	~log_capture() { base_set_log_handler(previous_handler, previous_param); }
	log_capture(const log_capture &) = delete;
	log_capture &operator=(const log_capture &) = delete;

	std::vector<log_line> lines;

	int count(int level, const std::string &text) const
	{
		int n = 0;
		for (const log_line &l : lines)
			n += l.level == level && l.text == text;
		return n;
	}

private:
	static void handle(int level, const char *format, va_list args, void *param)
	{
		char text[4096];
		vsnprintf(text, sizeof(text), format, args);
		static_cast<log_capture *>(param)->lines.push_back({level, text});
	}

	log_handler_t previous_handler = nullptr;
	void *previous_param = nullptr;
};

inline uint32_t bits(float f)
{
	return std::bit_cast<uint32_t>(f);
}

/* Same bits, so that -0.0 / 0.0 and the last bit of a rounding are told apart. */
#define EXPECT_FLOAT_BITS(actual, expected) \
	EXPECT_EQ(unit::bits(actual), unit::bits(expected)) << #actual " = " << (actual) << ", expected " << (expected)

/* A settings object as the host prepares it for a new filter: the filter's defaults, plus any
 * values a test sets on top. */
class settings {
public:
	settings() : data(obs_data_create()) { get_defaults(data); }
	~settings() { obs_data_release(data); }
	settings(const settings &) = delete;
	settings &operator=(const settings &) = delete;

	operator obs_data_t *() const { return data; }

private:
	obs_data_t *data;
};

/* Runs update() on a record without a target, its log line kept out of the test output. */
inline void run_update(lensfold_data &record, obs_data_t *s)
{
	log_capture quiet;
	update(&record, s);
}

inline lensfold_data zeroed_record()
{
	lensfold_data record;
	memset(&record, 0, sizeof(record));
	return record;
}

inline lensfold_data updated_record(obs_data_t *s)
{
	lensfold_data record = zeroed_record();
	run_update(record, s);
	return record;
}

} // namespace unit
