/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Stored settings that the property sheet never offers: the filter renders them in the real
 * libobs without NaN pixels (read back from a float target, where NaN stays visible), black
 * where the lens model has no answer, at the size the current settings give. */

#include "float-render.h"
#include "host-fixture.h"

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace {

// At 2:1 each half of the picture is a 64 x 64 square, so a stereo case at full size gives 128 x
// 64 and a mono one 64 x 64.
constexpr uint32_t input_w = 128, input_h = 64;
constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

/* A picture with one colour per half: every valid sample is one of them. */
constexpr uint8_t left_rgb[3] = {204, 51, 26};
// The two colours differ in each channel by at least 51 of 255 (blue, 26 against 77), ten times
// the tolerance in near_colour, so a swapped eye cannot pass for the right one.
constexpr uint8_t right_rgb[3] = {26, 179, 77};

// Rows are packed without padding, four bytes a pixel. Alpha is 255 throughout because the test
// demands an opaque output.
std::vector<uint8_t> two_colour_picture()
{
	std::vector<uint8_t> rgba(size_t(input_w) * input_h * 4);
	for (uint32_t y = 0; y < input_h; y++) {
		for (uint32_t x = 0; x < input_w; x++) {
			// For example, x = 64, y = 1 gives (1 * 128 + 64) * 4 = byte 768, the first pixel of
			// the right half in the second row.
			uint8_t *p = &rgba[(size_t(y) * input_w + x) * 4];
			const uint8_t *c = x < input_w / 2 ? left_rgb : right_rgb;
			p[0] = c[0];
			p[1] = c[1];
			p[2] = c[2];
			p[3] = 255;
		}
	}
	return rgba;
}

// With finite no particular colour is asked for: the case is then held only to the checks made on
// the whole image.
enum class expect { black, left, right, finite };

// Output pixel coordinates, which must lie inside the case's out_width x out_height, as the test
// reads them without a bounds check of its own.
struct spot {
	uint32_t x, y;
	expect colour;
};

struct double_value {
	const char *key;
	double value;
};

struct int_value {
	const char *key;
	long long value;
};

struct extreme_case {
	const char *name;
	const char *json;
	std::vector<double_value> doubles; /* set after the JSON: JSON cannot hold NaN */
	// Written last, so a key given here replaces the same key from the JSON or the doubles.
	std::vector<int_value> ints;
	// The size the filtered source must report. 0 x 0 is an expected result too, used for detail
	// values that name no level; such a case has no spots.
	uint32_t out_width, out_height;
	std::vector<spot> spots;
};

/* Eye centres of the 128 x 64 stereo output, and of a 64 x 64 mono one. */
const spot left_ok{32, 32, expect::left}, right_ok{96, 32, expect::right};
const spot left_black{32, 32, expect::black}, right_black{96, 32, expect::black};

// Values out of range differ in outcome: a field of view of 0 or below turns its eye black, while
// 10000 still shows the picture, as does a diameter of zero or less. A bad value for one eye must
// leave the other intact, hence the mixed pairs such as left_black with right_ok.
const std::vector<extreme_case> cases = {
	{"defaults", "{}", {}, {}, 128, 64, {left_ok, right_ok}},
	{"diameters_zero",
	 R"({"left_circle_diameter":0,"right_circle_diameter":0})",
	 {},
	 {},
	 128,
	 64,
	 {left_ok, right_ok}},
	{"diameters_negative",
	 R"({"left_circle_diameter":-1,"right_circle_diameter":-0.5})",
	 {},
	 {},
	 128,
	 64,
	 {left_ok, right_ok}},
	{"diameter_huge", R"({"left_circle_diameter":1e30})", {}, {}, 128, 64, {{32, 32, expect::finite}, right_ok}},
	{"fov_zero", R"({"left_fov_degrees":0,"right_fov_degrees":0})", {}, {}, 128, 64, {left_black, right_black}},
	{"fov_negative", R"({"left_fov_degrees":-180})", {}, {}, 128, 64, {left_black, right_ok}},
	{"fov_10000", R"({"left_fov_degrees":10000,"right_fov_degrees":10000})", {}, {}, 128, 64, {left_ok, right_ok}},
	{"fov_int64_extremes",
	 "{}",
	 {},
	 {{"left_fov_degrees", std::numeric_limits<long long>::max()},
	  {"right_fov_degrees", std::numeric_limits<long long>::min()}},
	 128,
	 64,
	 {left_ok, right_black}},
	{"rotation_nan", "{}", {{"fisheye_rotation_degrees", nan_value}}, {}, 128, 64, {left_black, right_black}},
	{"rotation_infinite", "{}", {{"fisheye_rotation_degrees", inf}}, {}, 128, 64, {left_black, right_black}},
	{"rotation_beyond_float", R"({"fisheye_rotation_degrees":1e300})", {}, {}, 128, 64, {left_black, right_black}},
	{"rotation_huge",
	 R"({"fisheye_rotation_degrees":1e30})",
	 {},
	 {},
	 128,
	 64,
	 {{32, 32, expect::finite}, {96, 32, expect::finite}}},
	{"rotation_hundred_turns", R"({"fisheye_rotation_degrees":36000})", {}, {}, 128, 64, {left_ok, right_ok}},
	{"left_center_nan", "{}", {{"left_circle_center_x", nan_value}}, {}, 128, 64, {left_black, right_ok}},
	{"left_center_infinite", "{}", {{"left_circle_center_y", -inf}}, {}, 128, 64, {left_black, right_ok}},
	{"left_diameter_nan", "{}", {{"left_circle_diameter", nan_value}}, {}, 128, 64, {left_black, right_ok}},
	{"right_diameter_infinite", "{}", {{"right_circle_diameter", inf}}, {}, 128, 64, {left_ok, right_black}},
	{"erp_ignores_nan_circles",
	 R"({"vformat":"erp"})",
	 {{"left_circle_center_x", nan_value}, {"right_circle_diameter", nan_value}, {"fisheye_rotation_degrees", inf}},
	 {{"left_fov_degrees", 0}},
	 128,
	 64,
	 {left_ok, right_ok}},
	{"flat_stereo_nan_right_circle",
	 R"({"vformat":"2D"})",
	 {{"right_circle_center_x", nan_value}},
	 {},
	 128,
	 64,
	 {{32, 32, expect::left}, {96, 32, expect::right}}},
	{"mono_fov_zero", R"({"sformat":"mono","left_fov_degrees":0})", {}, {}, 64, 64, {left_black}},
	{"unknown_formats_are_fisheye_stereo",
	 R"({"vformat":"ERP ","sformat":"Mono"})",
	 {},
	 {},
	 128,
	 64,
	 {left_ok, right_ok}},
	{"detail_unknown", R"({"detail":"\u2603"})", {}, {}, 0, 0, {}},
	{"detail_empty", R"({"detail":""})", {}, {}, 0, 0, {}},
	{"detail_not_a_string", R"({"detail":3})", {}, {}, 0, 0, {}},
};

/* Names the case in test listings, instead of its bytes. */
void PrintTo(const extreme_case &c, std::ostream *os)
{
	*os << c.name;
}

// Compares a float pixel with a byte colour: 204 becomes 0.8, so 0.78 to 0.82 passes, about five
// byte steps either way. Alpha is left to the caller.
bool near_colour(const float *p, const uint8_t rgb[3])
{
	for (int c = 0; c < 3; c++)
		if (std::fabs(p[c] - rgb[c] / 255.0f) > 0.02f)
			return false;
	return true;
}

class extreme_settings : public host_test, public ::testing::WithParamInterface<extreme_case> {
protected:
	// Both stay null until the test body sets them, since a failed ASSERT can leave the body
	// before either exists.
	obs_source_t *input = nullptr;
	obs_source_t *filter = nullptr;

	void release_sources() override
	{
		if (filter) {
			// The filter comes off its source while the test still holds a reference to both; the
			// releases then give up those references.
			obs_source_filter_remove(input, filter);
			obs_source_release(filter);
		}
		obs_source_release(input);
	}
};

TEST_P(extreme_settings, renders_finite_pixels_at_the_current_size)
{
	const extreme_case &c = GetParam();
	input = obs_host::create_input("two colours", input_w, input_h);
	obs_host::set_input_picture(input, input_w, input_h, two_colour_picture());

	obs_data_t *settings = obs_data_create_from_json(c.json);
	ASSERT_NE(settings, nullptr);
	// Overrides go in before the filter is created, so it starts out with the extreme values
	// instead of receiving them in a later update.
	for (const double_value &d : c.doubles)
		obs_data_set_double(settings, d.key, d.value);
	for (const int_value &i : c.ints)
		obs_data_set_int(settings, i.key, i.value);
	filter = obs_source_create("lensfold", "lensfold under test", settings, nullptr);
	obs_data_release(settings);
	ASSERT_NE(filter, nullptr);
	obs_source_filter_add(input, filter);
	// The filter works out its output size in its tick, so sizes and pixels are read only after
	// some have passed.
	ASSERT_TRUE(obs_host::wait_ticks(3));

	// libobs reports a source's size as it leaves the filter chain, so asking the input gives the
	// filter's output size.
	EXPECT_EQ(obs_source_get_width(input), c.out_width);
	EXPECT_EQ(obs_source_get_height(input), c.out_height);
	const robust::float_image image = robust::render_float(input);
	// Fatal, unlike the two checks above, because the spots below index the image by the expected
	// size. At 0 x 0 the image is empty and the pixel loop has nothing to do.
	ASSERT_EQ(image.width, c.out_width);
	ASSERT_EQ(image.height, c.out_height);

	EXPECT_EQ(robust::count_non_finite(image), 0u) << "pixels that are NaN or infinite";
	// The range test is negated as a whole so that a NaN, for which each comparison is false,
	// counts as out of range.
	size_t out_of_range = 0;
	for (size_t i = 0; i < image.rgba.size(); i += 4) {
		const float *p = &image.rgba[i];
		/* Every output pixel is drawn, and opaque: a sampled colour or the lens's black. */
		out_of_range += !(p[0] >= 0.0f && p[0] <= 1.0f && p[1] >= 0.0f && p[1] <= 1.0f && p[2] >= 0.0f &&
				  p[2] <= 1.0f && std::fabs(p[3] - 1.0f) < 1e-3f);
	}
	EXPECT_EQ(out_of_range, 0u) << "pixels not opaque or outside [0, 1]";

	for (const spot &s : c.spots) {
		SCOPED_TRACE(testing::Message() << "pixel " << s.x << ", " << s.y);
		const float *p = image.at(s.x, s.y);
		switch (s.colour) {
		case expect::black:
			// Black is compared exactly: the shader writes it as a constant, whereas the picture's
			// colours are sampled and need a tolerance.
			EXPECT_TRUE(p[0] == 0.0f && p[1] == 0.0f && p[2] == 0.0f) << p[0] << " " << p[1] << " " << p[2];
			break;
		case expect::left:
			EXPECT_TRUE(near_colour(p, left_rgb)) << p[0] << " " << p[1] << " " << p[2];
			break;
		case expect::right:
			EXPECT_TRUE(near_colour(p, right_rgb)) << p[0] << " " << p[1] << " " << p[2];
			break;
		case expect::finite:
			break;
		}
	}
}

// Each case runs as a test of its own, named after it, so names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(stored_values, extreme_settings, ::testing::ValuesIn(cases),
			 [](const ::testing::TestParamInfo<extreme_case> &info) {
				 return std::string(info.param.name);
			 });

} // namespace
