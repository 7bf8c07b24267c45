/* SPDX-License-Identifier: GPL-2.0-or-later */
/* One rendered frame, call by call: the pass-through of the target, the vertex buffer's
 * creation on the first frame, the twelve frame parameters, the mesh fill, and the eyes that
 * each input format draws with their parameters. */

#include "calls-fixture.h"

#include <string>
#include <vector>

namespace {

struct frame_case {
	const char *name;
	uint32_t width, height;
	const char *settings;
	const char *technique;
	float rotation_degrees;
	std::vector<calls::eye> eyes; /* in drawing order */
};

constexpr float left_fov = 200.0f;
constexpr float right_fov = 150.0f;

/* A circle's diameter is a fraction of the frame's height on both axes, so that the circle is
 * round: across, in texture units, it is diameter * height / width, the aspect rounded to a
 * float first. A frame twice as wide as high gives exactly half the diameter. */
float across(float diameter, uint32_t width, uint32_t height)
{
	return diameter * (float(height) / float(width));
}

/* Circle settings that differ from the defaults in every value, to show where they are
 * ignored: diameter 0.8 becomes a uv_scale of (0.8 * 161 / 321, 0.8). */
#define CUSTOM_CIRCLES                                                                          \
	R"("left_circle_center_x":0.3,"left_circle_center_y":0.45,"left_circle_diameter":0.8,)" \
	R"("right_circle_center_x":0.7,"right_circle_center_y":0.55,"right_circle_diameter":0.8,)"
#define FOVS R"("left_fov_degrees":200,"right_fov_degrees":150)"

/* clang-format off */
const frame_case frame_cases[] = {
	{"fisheye_stereo_default_circles", 3841, 2160,
	 R"({"fisheye_rotation_degrees":30,)" FOVS "}", "Draw", 30.0f,
	 {{across(1.0f, 3841, 2160), 1.0f, 0.25f, 0.5f, left_fov}, {across(1.0f, 3841, 2160), 1.0f, 0.75f, 0.5f, right_fov}}},
	{"fisheye_stereo_custom_circles", 321, 161,
	 R"({"fisheye_rotation_degrees":-45.5,)" CUSTOM_CIRCLES FOVS "}", "Draw", -45.5f,
	 {{across(0.8f, 321, 161), 0.8f, 0.3f, 0.45f, left_fov}, {across(0.8f, 321, 161), 0.8f, 0.7f, 0.55f, right_fov}}},
	{"fisheye_mono_left_eye_only", 321, 161,
	 R"({"sformat":"mono","fisheye_rotation_degrees":90,)" CUSTOM_CIRCLES FOVS "}", "Draw", 90.0f,
	 {{across(0.8f, 321, 161), 0.8f, 0.3f, 0.45f, left_fov}}},
	{"erp_stereo_ignores_circles", 321, 161,
	 R"({"vformat":"erp","fisheye_rotation_degrees":10,)" CUSTOM_CIRCLES FOVS "}", "DrawErp", 10.0f,
	 {{0.5f, 1.0f, 0.0f, 0.0f, left_fov}, {0.5f, 1.0f, 0.5f, 0.0f, right_fov}}},
	{"erp_mono_left_half", 321, 161,
	 R"({"vformat":"erp","sformat":"mono",)" CUSTOM_CIRCLES FOVS "}", "DrawErp", 0.0f,
	 {{0.5f, 1.0f, 0.0f, 0.0f, left_fov}}},
	{"flat_mono_whole_picture", 321, 161,
	 R"({"vformat":"2D","sformat":"mono","fisheye_rotation_degrees":5,)" CUSTOM_CIRCLES FOVS "}", "DrawErp", 5.0f,
	 {{1.0f, 1.0f, 0.0f, 0.0f, left_fov}}},
	/* Plain 2D video has one eye only, also in stereo. */
	{"flat_stereo_draws_one_eye", 321, 161,
	 R"({"vformat":"2D","sformat":"stereo","fisheye_rotation_degrees":5,)" CUSTOM_CIRCLES FOVS "}", "DrawErp", 5.0f,
	 {{1.0f, 1.0f, 0.0f, 0.0f, left_fov}}},
	{"flat_default_stereo_draws_one_eye", 320, 180, R"({"vformat":"2D"})", "DrawErp", 0.0f,
	 {{1.0f, 1.0f, 0.0f, 0.0f, 180.0f}}},
	/* Twice as wide as high: the circles keep today's values bit for bit. */
	{"fisheye_stereo_twice_as_wide", 320, 160, R"({)" CUSTOM_CIRCLES FOVS "}", "Draw", 0.0f,
	 {{0.4f, 0.8f, 0.3f, 0.45f, left_fov}, {0.4f, 0.8f, 0.7f, 0.55f, right_fov}}},
};
/* clang-format on */

void PrintTo(const frame_case &c, std::ostream *os)
{
	*os << c.name;
}

class first_frame : public calls_test, public ::testing::WithParamInterface<frame_case> {};

TEST_P(first_frame, makes_the_calls_of_its_input_format_in_order)
{
	const frame_case &c = GetParam();
	attach(c.width, c.height, c.settings);

	const std::vector<calls::call> frame = render_once();
	ASSERT_EQ(calls::lines(frame), calls::expected_frame({.width = c.width,
							      .height = c.height,
							      .technique = c.technique,
							      .rotation_degrees = c.rotation_degrees,
							      .eyes = c.eyes}));

	/* The handles behind the names: the filter's own source and target, its effect, the
	 * technique it looked up, its vertex buffer, the texture it got. */
	const lensfold_data *data = record();
	ASSERT_NE(data->vbuffer, nullptr);
	const void *technique = nullptr;
	const void *texture = nullptr;
	for (const calls::call &call : frame) {
		const std::string &f = call.function;
		if (f == "obs_source_process_filter_begin" || f == "obs_filter_get_target") {
			EXPECT_EQ(call.object, filter.Get()) << f;
		}
		if (f == "obs_filter_get_target") {
			EXPECT_EQ(call.result, input.Get());
		}
		if (f == "obs_source_get_base_width" || f == "obs_source_get_base_height") {
			EXPECT_EQ(call.object, input.Get()) << f;
		}
		if (f == "gs_vertexbuffer_create") {
			EXPECT_EQ(call.result, data->vbuffer);
		}
		if (f == "gs_vertexbuffer_get_data" || f == "gs_vertexbuffer_flush" || f == "gs_load_vertexbuffer") {
			EXPECT_EQ(call.object, data->vbuffer) << f;
		}
		if (f == "gs_effect_get_technique" || f == "gs_effect_get_param_by_name") {
			EXPECT_EQ(call.object, data->effect) << f;
		}
		if (f == "gs_effect_get_technique") {
			technique = call.result;
		}
		if (f.rfind("gs_technique_", 0) == 0) {
			EXPECT_EQ(call.object, technique) << f;
		}
		if (f == "gs_texrender_get_texture") {
			texture = call.result;
		}
		if (f == "gs_effect_set_texture") {
			EXPECT_EQ(call.result, texture);
		}
	}
	EXPECT_NE(technique, nullptr);
}

INSTANTIATE_TEST_SUITE_P(formats, first_frame, ::testing::ValuesIn(frame_cases),
			 [](const auto &info) { return std::string(info.param.name); });

} // namespace
