/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Frames that end early or draw nothing: no pass-through of the target, no vertex buffer, no
 * texture, an effect whose technique has no pass or is missing, and one with two passes. */

#include "calls-fixture.h"

#include <GL/gl.h>
#include <util/bmem.h>

#include <algorithm>
#include <cstdlib>

namespace {

const char *const begin_failed = "obs_source_process_filter_begin 3 0 -> false";

const calls::frame stereo_64x32 = {.width = 64,
				   .height = 32,
				   .technique = "Draw",
				   .rotation_degrees = 0.0f,
				   .eyes = calls::default_fisheye_eyes};

struct begin_case {
	const char *name;
	uint32_t width, height; /* the input's size when the filter first renders */
	bool attached;          /* the filter is on the input from the start */
	const char *libobs_says;
};

void PrintTo(const begin_case &c, std::ostream *os)
{
	*os << c.name;
}

class failed_begin : public calls_test, public ::testing::WithParamInterface<begin_case> {};

/* libobs's begin returns false without a target (and logs so) and for a target of base size
 * 0 x 0. The filter then makes no call of its own: no vertex buffer, no parameter, no draw.
 * The first frame whose begin succeeds creates the buffer. */
TEST_P(failed_begin, ends_the_frame_before_any_graphics_call_of_the_filter)
{
	const begin_case &c = GetParam();
	input = obs_host::create_input("input", c.width, c.height);
	filter = obs_host::add_filter(c.attached ? input.Get() : nullptr, "{}");
	ASSERT_TRUE(obs_host::wait_ticks(3));
	obs_host::clear_log();

	for (int frame = 0; frame < 2; frame++)
		ASSERT_EQ(calls::lines(render_once(c.attached ? input.Get() : filter.Get())),
			  std::vector<std::string>{begin_failed});
	EXPECT_EQ(record()->vbuffer, nullptr);
	if (c.libobs_says) {
		EXPECT_EQ(obs_host::count_log_lines(c.libobs_says), 2);
	}

	if (c.attached)
		obs_host::set_input_picture(input, 64, 32, {});
	else
		obs_source_filter_add(input, filter);
	ASSERT_TRUE(obs_host::wait_ticks(3));
	EXPECT_EQ(calls::lines(render_once()), calls::expected_frame(stereo_64x32));
	EXPECT_NE(record()->vbuffer, nullptr);
}

INSTANTIATE_TEST_SUITE_P(targets, failed_begin,
			 ::testing::Values(begin_case{"zero_size_target", 0, 0, true, nullptr},
					   begin_case{"no_target", 64, 32, false,
						      "filter 'lensfold under test' being processed with no target!"}),
			 [](const auto &info) { return std::string(info.param.name); });

class failed_creation : public calls_test {};

TEST_F(failed_creation, of_the_vertex_buffer_is_logged_per_frame_draws_nothing_and_is_retried)
{
	calls::set_failing("gs_vertexbuffer_create", true);
	attach(64, 32, "{}");
	obs_host::clear_log();

	const std::vector<std::string> failed_frame = {
		"obs_source_process_filter_begin 3 0 -> true",
		"gs_vertexbuffer_create flags " + std::to_string(GS_DYNAMIC) + " num 108 -> null",
		"blog " + std::to_string(LOG_ERROR) + " Couldn't create vbuffer!",
	};
	for (int frame = 1; frame <= 3; frame++) {
		ASSERT_EQ(calls::lines(render_once()), failed_frame) << "frame " << frame;
		EXPECT_EQ(obs_host::count_log_lines("Couldn't create vbuffer!"), frame);
	}
	EXPECT_EQ(record()->vbuffer, nullptr);

	calls::set_failing("gs_vertexbuffer_create", false);
	EXPECT_EQ(calls::lines(render_once()), calls::expected_frame(stereo_64x32));
	EXPECT_NE(record()->vbuffer, nullptr);
	EXPECT_EQ(obs_host::count_log_lines("Couldn't create vbuffer!"), 3);
}

int count_calls(const std::vector<calls::call> &sequence, const std::string &function)
{
	const std::vector<std::string> names = calls::functions(sequence);
	return int(std::count(names.begin(), names.end(), function));
}

bool draws_with(const std::vector<calls::call> &sequence, const std::string &technique)
{
	for (const calls::call &c : sequence)
		if (c.function == "gs_effect_get_technique" && c.name == technique)
			return true;
	return false;
}

/* A device that cannot make the remap's texture: Fast draws with the lens model per pixel, and
 * the texture is not asked for again every frame, only once the lenses change. */
TEST_F(failed_creation, of_the_remap_draws_per_pixel_and_is_retried_when_the_lenses_change)
{
	calls::set_failing("gs_texture_create", true);
	attach(64, 32, R"({"sampling":"fast"})");
	int attempts = 0;
	for (int frame = 1; frame <= 3; frame++) {
		const std::vector<calls::call> sequence = render_once();
		attempts += count_calls(sequence, "gs_texture_create");
		EXPECT_TRUE(draws_with(sequence, "DrawDirectFast")) << "frame " << frame << calls::describe(sequence);
	}
	EXPECT_EQ(attempts, 1);

	calls::set_failing("gs_texture_create", false);
	EXPECT_TRUE(draws_with(render_once(), "DrawDirectFast")) << "the same lenses: not tried again";
	obs_host::update_filter(filter, R"({"sampling":"fast","fisheye_rotation_degrees":5})");
	ASSERT_TRUE(obs_host::wait_ticks(3));
	const std::vector<calls::call> sequence = render_once();
	EXPECT_EQ(count_calls(sequence, "gs_texture_create"), 1);
	EXPECT_TRUE(draws_with(sequence, "DrawFast")) << calls::describe(sequence);
}

/* The refusal above releases the vertex data as libobs does when the device fails: checked
 * here on libobs itself, with a GL error pending when it creates the buffer. */
TEST_F(failed_creation, in_libobs_releases_the_vertex_data_it_was_handed)
{
	/* libobs's other threads allocate now and then too, so the count may drift by one or two;
	 * data kept on each of many failures would leave four allocations per round. */
	constexpr int rounds = 50;
	obs_enter_graphics();
	const long before = bnum_allocs();
	int created = 0;
	for (int i = 0; i < rounds; i++) {
		gs_vb_data *data = gs_vbdata_create();
		data->num = 108;
		data->points = static_cast<vec3 *>(bzalloc(sizeof(vec3) * 108));
		data->num_tex = 1;
		data->tvarray = static_cast<gs_tvertarray *>(bzalloc(sizeof(gs_tvertarray)));
		data->tvarray[0].width = 2;
		data->tvarray[0].array = bzalloc(sizeof(vec2) * 108);

		glEnable(0xFFFF); /* GL_INVALID_ENUM, seen by the device's first check */
		gs_vertbuffer_t *vbuffer = gs_vertexbuffer_create(data, GS_DYNAMIC);
		created += vbuffer != nullptr;
		gs_vertexbuffer_destroy(vbuffer);
	}
	const long after = bnum_allocs();
	obs_leave_graphics();

	EXPECT_EQ(created, 0);
	EXPECT_LT(std::labs(after - before), 4L);
	EXPECT_EQ(obs_host::count_log_lines("device_vertexbuffer_create (GL) failed"), rounds);
}

TEST_F(failed_creation, of_the_render_target_texture_leaves_the_frame_updated_but_undrawn)
{
	attach(64, 32, "{}");
	calls::set_failing("gs_texrender_get_texture", true);

	std::vector<std::string> frame = calls::expected_frame(stereo_64x32);
	frame.erase(std::find(frame.begin(), frame.end(), "gs_texrender_get_texture -> texture"), frame.end());
	frame.push_back("gs_texrender_get_texture -> null");
	ASSERT_EQ(calls::lines(render_once()), frame);
	EXPECT_NE(record()->vbuffer, nullptr) << "the buffer is created and filled all the same";

	calls::set_failing("gs_texrender_get_texture", false);
	calls::frame next = stereo_64x32;
	next.creates_buffer = false;
	EXPECT_EQ(calls::lines(render_once()), calls::expected_frame(next));
}

struct technique_case {
	const char *name;
	const char *data_dir; /* an effect variant's (effect-variant.cmake) */
	const char *settings;
	calls::frame frame;
};

void PrintTo(const technique_case &c, std::ostream *os)
{
	*os << c.name;
}

const std::vector<calls::eye> mono_eye = {calls::default_fisheye_eyes[0]};
const std::vector<calls::eye> erp_eyes = {{0.5f, 1.0f, 0.0f, 0.0f, 180.0f}, {0.5f, 1.0f, 0.5f, 0.0f, 180.0f}};

/* clang-format off */
const technique_case technique_cases[] = {
	{"two_passes_stereo", "two-pass", "{}",
	 {.width = 64, .height = 32, .technique = "Draw", .rotation_degrees = 0.0f, .eyes = calls::default_fisheye_eyes, .passes = 2}},
	{"two_passes_mono", "two-pass", R"({"sformat":"mono"})",
	 {.width = 64, .height = 32, .technique = "Draw", .rotation_degrees = 0.0f, .eyes = mono_eye, .passes = 2}},
	{"no_pass", "no-passes", "{}",
	 {.width = 64, .height = 32, .technique = "Draw", .rotation_degrees = 0.0f, .eyes = {}, .passes = 0}},
	{"missing_technique", "no-draw", "{}",
	 {.width = 64, .height = 32, .technique = "Draw", .rotation_degrees = 0.0f, .eyes = {}, .passes = 0}},
	{"missing_technique_other_one_still_draws", "no-draw", R"({"vformat":"erp"})",
	 {.width = 64, .height = 32, .technique = "DrawErp", .rotation_degrees = 0.0f, .eyes = erp_eyes, .passes = 1}},
};
/* clang-format on */

class technique : public calls_test, public ::testing::WithParamInterface<technique_case> {
protected:
	std::string data_dir() override { return std::string(LENSFOLD_CALLS_DATA_DIR "/") + GetParam().data_dir; }
};

/* Every pass flushes and loads the buffer and draws every eye; without a pass nothing is
 * drawn, and the technique is ended all the same. */
TEST_P(technique, draws_all_eyes_in_each_of_its_passes)
{
	const technique_case &c = GetParam();
	attach(c.frame.width, c.frame.height, c.settings);

	const std::vector<calls::call> frame = render_once();
	ASSERT_EQ(calls::lines(frame), calls::expected_frame(c.frame));

	const void *tech = nullptr;
	for (const calls::call &call : frame) {
		if (call.function == "gs_effect_get_technique")
			tech = call.result;
		if (call.function.rfind("gs_technique_", 0) == 0) {
			EXPECT_EQ(call.object, tech) << call.function;
		}
	}
	EXPECT_EQ(tech == nullptr, std::string(c.data_dir) == "no-draw" && c.frame.passes == 0);
}

INSTANTIATE_TEST_SUITE_P(effects, technique, ::testing::ValuesIn(technique_cases),
			 [](const auto &info) { return std::string(info.param.name); });

} // namespace
