/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Output and core sizes, computed by the filter's tick inside the real libobs. */

#include "host-fixture.h"

namespace {

// Attaches the filter to an input of a given frame size with JSON settings, then compares the
// sizes libobs reports and the core size in the filter's record with fixed numbers. Each table row
// drives one run of the parameterized test. The two tests after it change the picture, the target
// or the settings of an attached filter, and wait for ticks before reading the sizes again.
struct size_case {
	const char *name;
	uint32_t base_width, base_height;
	const char *settings;
	// At detail 2 the output is 7/8 of the frame rounded up to 16, and the core half of it rounded
	// up to whole pixels: 1001 x 501 gives 875.875 x 438.375, so 880 x 448, and 500.5 x 250.5, so
	// 501 x 251.
	int32_t out_width, out_height, core_width, core_height;
};

/* clang-format off */
const size_case size_cases[] = {
	{"stereo_d1", 3840, 1920, R"({"detail":"1"})", 3840, 1920, 3840, 1920},
	{"stereo_d2", 3840, 1920, R"({"detail":"2"})", 3360, 1680, 1920, 960},
	{"stereo_d3", 3840, 1920, R"({"detail":"3"})", 2880, 1440, 1920, 960},
	{"stereo_d4", 3840, 1920, R"({"detail":"4"})", 2592, 1296, 1920, 960},
	{"stereo_d5", 3840, 1920, R"({"detail":"5"})", 2592, 1296, 1280, 640},
	{"stereo_d6", 3840, 1920, R"({"detail":"6"})", 2192, 1104, 1280, 640},
	{"stereo_default_detail", 3840, 1920, "{}", 3840, 1920, 3840, 1920},
	{"stereo_uhd_keeps_2160", 3840, 2160, R"({"detail":"1"})", 3840, 2160, 3840, 2160},
	{"mono_fisheye_uhd", 3840, 2160, R"({"sformat":"mono"})", 1920, 1920, 1920, 1920},
	{"mono_erp_uhd", 3840, 2160, R"({"sformat":"mono","vformat":"erp"})", 1920, 1920, 1920, 1920},
	{"mono_fisheye_square_eye", 2000, 1000, R"({"sformat":"mono"})", 1000, 1000, 1000, 1000},
	{"mono_2d_d2", 1920, 1080, R"({"sformat":"mono","vformat":"2D","detail":"2"})", 1680, 960, 960, 540},
	{"mono_2d_uhd", 3840, 2160, R"({"sformat":"mono","vformat":"2D"})", 3840, 1920, 3840, 1920},
	{"stereo_2d_keeps_size", 1920, 1080, R"({"vformat":"2D"})", 1920, 1080, 1920, 1080},
	{"odd_d1_not_rounded", 1001, 501, R"({"detail":"1"})", 1001, 501, 1001, 501},
	{"odd_d2_rounded_to_16", 1001, 501, R"({"detail":"2"})", 880, 448, 501, 251},
	/* 1920 x 1/3 is 640.0 in single precision; in double it would round up to 641. */
	{"third_of_1920_is_640", 1920, 1920, R"({"detail":"5"})", 1296, 1296, 640, 640},
	{"third_of_1920_is_640_d6", 1920, 1920, R"({"detail":"6"})", 1104, 1104, 640, 640},
	{"unknown_detail_is_empty", 3840, 1920, R"({"detail":"7"})", 0, 0, 0, 0},
	{"padded_detail_is_empty", 3840, 1920, R"({"detail":" 1"})", 0, 0, 0, 0},
	{"empty_detail_is_empty", 3840, 1920, R"({"detail":""})", 0, 0, 0, 0},
	{"zero_base", 0, 0, R"({"detail":"2"})", 0, 0, 0, 0},
};
/* clang-format on */

void PrintTo(const size_case &c, std::ostream *os)
{
	*os << c.name;
}

class size : public filtered_input_test, public ::testing::WithParamInterface<size_case> {};

TEST_P(size, tick_computes_output_and_core)
{
	const size_case &c = GetParam();
	attach(c.base_width, c.base_height, c.settings);

	EXPECT_EQ(obs_source_get_width(filter), uint32_t(c.out_width));
	EXPECT_EQ(obs_source_get_height(filter), uint32_t(c.out_height));
	EXPECT_EQ(obs_source_get_width(input), uint32_t(c.out_width)) << "the source reports its last filter's size";
	EXPECT_EQ(record()->core_width, c.core_width);
	EXPECT_EQ(record()->core_height, c.core_height);
}

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(cases, size, ::testing::ValuesIn(size_cases),
			 [](const auto &info) { return std::string(info.param.name); });

// Its tests use TEST_F and so run without a table row: GetParam() must not be called in them.
class size_changes : public size {};

TEST_F(size_changes, follow_the_target_and_drop_to_zero_without_one)
{
	attach(3840, 1920, R"({"detail":"2"})");
	EXPECT_EQ(obs_source_get_width(filter), 3360u);

	obs_host::set_input_picture(input, 1920, 960, {});
	ASSERT_TRUE(obs_host::wait_ticks(2));
	EXPECT_EQ(obs_source_get_width(filter), 1680u);
	EXPECT_EQ(obs_source_get_height(filter), 848u); /* 840 rounded up to 16 */
	EXPECT_EQ(record()->core_height, 480);

	// The filter outlives its removal here, so its sizes can still be read once it has no target.
	obs_source_filter_remove(input, filter);
	ASSERT_TRUE(obs_host::wait_ticks(3));
	EXPECT_EQ(obs_source_get_width(filter), 0u);
	EXPECT_EQ(obs_source_get_height(filter), 0u);
	EXPECT_EQ(record()->core_width, 0);
	EXPECT_EQ(record()->core_height, 0);
	input = nullptr;
}

TEST_F(size_changes, settings_change_applies_from_the_next_ticks)
{
	attach(3840, 1920, R"({"detail":"1"})");
	EXPECT_EQ(obs_source_get_width(filter), 3840u);

	// Drops what attaching logged, so that the count at the end covers the settings change alone.
	obs_host::clear_log();
	obs_host::update_filter(filter, R"({"detail":"6","sformat":"mono"})");
	ASSERT_TRUE(obs_host::wait_ticks(3));
	// Mono takes one 1920 x 1920 eye from the stereo frame, which detail 6 brings to 1104 each
	// way.
	EXPECT_EQ(obs_source_get_width(filter), 1104u);
	EXPECT_EQ(obs_source_get_height(filter), 1104u);
	// The line gives the input frame's size, not the output's, and must appear once although
	// several ticks have passed.
	EXPECT_EQ(obs_host::count_log_lines("[Lensfold] width = 3840, height = 1920"), 1);
}

} // namespace
