/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The detail-level table, the size rule and the tick without a target. */

#include "unit-support.h"

#include <cmath>

using unit::bits;

namespace {

// The expected factors are written as bit patterns so that the table can be held to exact floats.
// 43/64 and 73/128 have finite binary fractions and are exact; 1/3 has none, so its pattern is the
// nearest float, slightly above 1/3.
constexpr uint32_t one_third_bits = 0x3EAAAAABu;
constexpr uint32_t forty_three_64ths_bits = 0x3F2C0000u;
constexpr uint32_t seventy_three_128ths_bits = 0x3F120000u;

// Reinterprets the 32 bits unchanged. A plain conversion would turn 0x3F2C0000 into the number
// 1059848192 instead of 0.671875.
float from_bits(uint32_t b)
{
	return std::bit_cast<float>(b);
}

TEST(detail_levels, six_levels_with_their_exact_factors)
{
	struct row {
		const char *key;
		uint32_t core_scale, output_scale, core_fov_fraction;
	};
	/* clang-format off */
	const row expected[] = {
		{"1", 0x3F800000u, 0x3F800000u, 0x3F800000u},           /* 1.0 */
		{"2", 0x3F000000u, 0x3F600000u, 0x3F000000u},           /* 0.5, 0.875 */
		{"3", 0x3F000000u, 0x3F400000u, 0x3F000000u},           /* 0.5, 0.75 */
		{"4", 0x3F000000u, forty_three_64ths_bits, 0x3F000000u},
		{"5", one_third_bits, forty_three_64ths_bits, one_third_bits},
		{"6", one_third_bits, seventy_three_128ths_bits, one_third_bits},
	};
	/* clang-format on */
	ASSERT_EQ(detail_levels.size(), 12u);
	// Slots are compared by position, so reordering the table fails as surely as changing a
	// factor. Slot i holds key i + 1, which matters below, where details are given as slots.
	for (size_t i = 0; i < 6; i++) {
		SCOPED_TRACE(testing::Message() << "slot " << i);
		ASSERT_NE(detail_levels[i].key, nullptr);
		EXPECT_STREQ(detail_levels[i].key, expected[i].key);
		// Comparing bits lets no rounding slip through: a factor off by one unit in the last place
		// fails, where EXPECT_FLOAT_EQ would accept it.
		EXPECT_EQ(bits(detail_levels[i].core_scale), expected[i].core_scale);
		EXPECT_EQ(bits(detail_levels[i].output_scale), expected[i].output_scale);
		EXPECT_EQ(bits(detail_levels[i].core_fov_fraction), expected[i].core_fov_fraction);
	}

	/* The bit patterns are the values they stand for. */
	EXPECT_EQ(from_bits(forty_three_64ths_bits), 43.0f / 64.0f);
	EXPECT_EQ(from_bits(seventy_three_128ths_bits), 73.0f / 128.0f);
	EXPECT_EQ(from_bits(one_third_bits), 1.0f / 3.0f);
}

TEST(detail_levels, slots_6_to_11_are_empty_rows)
{
	for (size_t i = 6; i < 12; i++) {
		SCOPED_TRACE(testing::Message() << "slot " << i);
		ASSERT_NE(detail_levels[i].key, nullptr);
		EXPECT_STREQ(detail_levels[i].key, "");
		// Zero bits mean positive zero; a negative zero would compare equal as a float but fails
		// here.
		EXPECT_EQ(bits(detail_levels[i].core_scale), 0u);
		EXPECT_EQ(bits(detail_levels[i].output_scale), 0u);
		EXPECT_EQ(bits(detail_levels[i].core_fov_fraction), 0u);
	}
}

// One length and the result expected of scaled_length: the product rounded up to a whole pixel
// and, with round_to_16, on up to a multiple of 16. For example 3840 x 73/128 = 2190, which
// becomes 2192.
struct length_case {
	int32_t base;
	float factor;
	bool round_to_16;
	int32_t expected;
};

TEST(scaled_length, single_precision_product_rounded_up)
{
	const float one_third = from_bits(one_third_bits);
	const float f43 = from_bits(forty_three_64ths_bits);
	const float f73 = from_bits(seventy_three_128ths_bits);
	/* clang-format off */
	const length_case cases[] = {
		/* 1920 x the float nearest 1/3 is 640.0 in float (a double product, 640.0000114, would
		 * round up to 641). */
		{1920, one_third, false, 640},
		{1920, one_third, true, 640},
		{3840, one_third, false, 1280},
		/* 875.875 rounds up to 876, and to 880 as an output length. */
		{1001, 0.875f, false, 876},
		{1001, 0.875f, true, 880},
		{501, 0.875f, true, 448},   /* 438.375 -> 439 -> 448 */
		{501, 0.5f, false, 251},    /* 250.5 -> 251 */
		{1080, 0.875f, true, 960},  /* 945 -> 960 */
		{1080, 0.5f, false, 540},
		{1920, 0.875f, true, 1680}, /* a multiple of 16 stays */
		{3840, 0.875f, true, 3360},
		{1920, 0.75f, true, 1440},
		{1920, f43, true, 1296},    /* 1290 -> 1296 */
		{3840, f43, true, 2592},
		{1920, f73, true, 1104},    /* 1095 -> 1104 */
		{3840, f73, true, 2192},
		{1, 0.5f, false, 1},
		{1, 0.5f, true, 16},
		{16, 1.0f, true, 16},
		{17, 1.0f, true, 32},
		/* Slot 0's lengths are never rounded to 16. */
		{1001, 1.0f, false, 1001},
		{501, 1.0f, false, 501},
		/* 0 stays 0, also through the rounding to 16 and with an empty slot's factor. */
		{0, 0.875f, true, 0},
		{0, 1.0f, false, 0},
		{3840, 0.0f, true, 0},
		{3840, 0.0f, false, 0},
	};
	/* clang-format on */
	for (const length_case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.base << " x " << c.factor << (c.round_to_16 ? ", to 16" : ""));
		EXPECT_EQ(scaled_length(c.base, c.factor, c.round_to_16), c.expected);
	}
}

TEST(video_tick, no_target_gives_zero_sizes)
{
	struct tick_case {
		int32_t detail;
		bool mono, input_2d;
	};
	// The details cover filled slots (0, 1 and 5) and an empty one (7), so the zero sizes must not
	// depend on the level's factors.
	const tick_case cases[] = {
		{0, false, false}, {0, true, false},  {0, true, true},  {1, false, false},
		{5, true, true},   {7, false, false}, {7, true, false},
	};
	for (const tick_case &c : cases) {
		SCOPED_TRACE(testing::Message()
			     << "detail " << c.detail << (c.mono ? " mono" : " stereo") << (c.input_2d ? " 2D" : ""));
		lensfold_data r = unit::zeroed_record();
		r.detail = c.detail;
		r.mono = c.mono;
		r.input_2d = c.input_2d;
		// Nonzero sizes are stored first, because the record starts zeroed and a tick that wrote
		// nothing would otherwise pass.
		r.out_width = 1234;
		r.out_height = 567;
		r.core_width = 89;
		r.core_height = 10;

		// The capture has to exist before the tick to hold its log lines. Without a target the
		// tick may log at debug level only, and logging nothing passes too.
		unit::log_capture quiet;
		video_tick(&r, 1.0f / 60.0f);
		EXPECT_EQ(r.out_width, 0);
		EXPECT_EQ(r.out_height, 0);
		EXPECT_EQ(r.core_width, 0);
		EXPECT_EQ(r.core_height, 0);
		for (const unit::log_line &line : quiet.lines())
			EXPECT_EQ(line.level, LOG_DEBUG) << line.text;
	}
}

/* Square eyes: the height chosen, the lenses' own, none without lenses, and a stored height beyond
 * any texture capped so that the stereo width stays an int; 2D video keeps its size. */
TEST(detail_geometry, square_eyes_base_size)
{
	struct square_case {
		bool mono, input_2d;
		output_choice choice;
		int32_t base_width, base_height;
	};
	// A share of the input height per radian. At 4320 rows, 180 degrees take 4320 x 0.93 x 180/190
	// = 3806.1 pixels; the expected eye height, 3808, is the next multiple of 16, and stereo
	// doubles it to 7616.
	const float finest = 0.93f / (190.0f * 3.14159265f / 180.0f);
	// Doubling 2000000000 would pass the int32_t limit of 2147483647, hence the cap at 16384 and a
	// width of 32768. In the last row the choice's first flag is off, so its 2880 is ignored and
	// the input size stands.
	const square_case cases[] = {
		{false, false, {true, 2880, 0.0f}, 5760, 2880},         {true, false, {true, 2880, 0.0f}, 2880, 2880},
		{false, false, {true, 0, finest}, 7616, 3808},          {false, false, {true, 0, 0.0f}, 0, 0},
		{false, false, {true, 2000000000, 0.0f}, 32768, 16384}, {false, true, {true, 2880, 0.0f}, 8192, 4320},
		{false, false, {false, 2880, 0.0f}, 8192, 4320},
	};
	for (const square_case &c : cases) {
		SCOPED_TRACE(testing::Message()
			     << c.choice.eye_height << (c.mono ? " mono" : " stereo") << (c.input_2d ? " 2D" : ""));
		// No case expects -1, so an output left unwritten fails even where 0 x 0 is the right
		// answer.
		int32_t w = -1, h = -1;
		layout_base_size(8192, 4320, c.mono, c.input_2d, w, h, c.choice);
		EXPECT_EQ(w, c.base_width);
		EXPECT_EQ(h, c.base_height);
	}
}

/* The size rule without libobs: the base size a layout scales from, and a level's geometry. */
TEST(detail_geometry, base_size_and_level_without_a_host)
{
	struct base_case {
		uint32_t width, height;
		bool mono, input_2d;
		int32_t base_width, base_height;
	};
	// Stereo keeps the input size. Mono takes one half of the width, squared and held to 1920:
	// 2000 x 1000 gives 1000 x 1000, but 4096 x 2160, with halves 2048 wide, gives 1920 x 1920.
	// Mono 2D keeps its full width and only its height is held to 1920.
	const base_case bases[] = {
		{3840, 2160, false, false, 3840, 2160}, {3840, 2160, true, false, 1920, 1920},
		{3840, 2160, true, true, 3840, 1920},   {2000, 1000, true, false, 1000, 1000},
		{4096, 2160, true, false, 1920, 1920},  {1920, 1080, true, true, 1920, 1080},
	};
	for (const base_case &c : bases) {
		SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << (c.mono ? " mono" : " stereo")
						<< (c.input_2d ? " 2D" : ""));
		int32_t w = -1, h = -1;
		layout_base_size(c.width, c.height, c.mono, c.input_2d, w, h, output_choice{});
		EXPECT_EQ(w, c.base_width);
		EXPECT_EQ(h, c.base_height);
	}

	struct level_case {
		int32_t base_width, base_height, detail;
		bool mono, input_2d;
		frame_geometry expected;
	};
	// Output lengths are rounded to 16 and core lengths are not: in slot 1, 1001 x 501 gives 880 x
	// 448 around a core of 501 x 251. The core angle is 180 degrees times the slot's fraction, so
	// 90 for slot 3.
	const level_case levels[] = {
		{3840, 1920, 0, false, false, {3840, 1920, 3840, 1920, 180.0f, true, false}},
		{3840, 1920, 3, false, false, {2592, 1296, 1920, 960, 90.0f, true, false}},
		{1920, 1920, 4, true, false, {1296, 1296, 640, 640, 60.0f, false, false}},
		{1001, 501, 1, false, true, {880, 448, 501, 251, 90.0f, true, true}},
		{3840, 1920, 7, false, false, {0, 0, 0, 0, 0.0f, true, false}},
	};
	for (const level_case &c : levels) {
		SCOPED_TRACE(testing::Message() << c.base_width << "x" << c.base_height << " slot " << c.detail);
		const frame_geometry g = detail_geometry(c.base_width, c.base_height, c.detail, c.mono, c.input_2d);
		EXPECT_EQ(g.out_width, c.expected.out_width);
		EXPECT_EQ(g.out_height, c.expected.out_height);
		EXPECT_EQ(g.core_width, c.expected.core_width);
		EXPECT_EQ(g.core_height, c.expected.core_height);
		// An exact match works even for a third: 180 x the float nearest 1/3 is about 60.0000018,
		// and floats near 60 lie about 0.0000038 apart, so it rounds to exactly 60.
		EXPECT_FLOAT_BITS(g.core_angle_degrees, c.expected.core_angle_degrees);
		// The flags follow the arguments, not the level: second_eye is the opposite of mono, also
		// for 2D input and for the empty slot 7, whose sizes are all zero.
		EXPECT_EQ(g.second_eye, c.expected.second_eye);
		EXPECT_EQ(g.input_2d, c.expected.input_2d);
	}
}

} // namespace
