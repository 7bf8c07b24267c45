/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* Helpers shared by the unit tests: a log capture, bit-exact float checks and settings objects
 * built from the filter's own defaults. */

#include "lensfold.h"
#include "lensfold-detail.h"
#include "lensfold-mesh.h"
#include "lensfold-settings.h"
#include "log-capture.h"

#include <gtest/gtest.h>
#include <util/base.h>

#include <bit>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace lensfold;

namespace unit {

using obs_host::log_capture;
using log_line = log_capture::line;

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
