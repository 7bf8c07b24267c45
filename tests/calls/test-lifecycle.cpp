/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The instance's graphics objects over its life: the effect compiled at creation, the vertex
 * buffer created by the first rendered frame and reused by every later one, and both released
 * together, inside one graphics section, when the instance goes. */

#include "calls-fixture.h"

#include <algorithm>
#include <set>

namespace {

/* The calls of the thread that made the first call named `function`, graphics calls only (the
 * video thread's ticks also ask for the target and its size). */
std::vector<calls::call> graphics_calls_of_thread_calling(const std::string &function)
{
	const std::vector<calls::call> all = calls::all();
	auto first = std::find_if(all.begin(), all.end(), [&](const calls::call &c) { return c.function == function; });
	std::vector<calls::call> out;
	if (first == all.end())
		return out;
	for (const calls::call &c : all)
		if (c.thread == first->thread &&
		    (c.function.rfind("gs_", 0) == 0 || c.function == "obs_enter_graphics" ||
		     c.function == "obs_leave_graphics"))
			out.push_back(c);
	return out;
}

class lifecycle : public calls_test {};

TEST_F(lifecycle, creation_compiles_the_effect_in_one_graphics_section_and_then_looks_up_its_parameters)
{
	calls::clear();
	attach(64, 32, "{}");

	const std::vector<calls::call> creation = graphics_calls_of_thread_calling("gs_effect_create_from_file");
	std::vector<std::string> expected = {"obs_enter_graphics", "gs_effect_create_from_file", "obs_leave_graphics"};
	for (const char *name :
	     {"g_sfx", "g_sfy", "g_w", "g_h", "g_fov", "g_rotate", "g_sfx_2", "g_sfy_2", "g_w_2", "g_h_2", "g_fov_2",
	      "g_rotate_2", "uv_scale", "uv_offset", "fov_radians", "rotation_radians"})
		expected.push_back(std::string("gs_effect_get_param_by_name ") + name);
	ASSERT_EQ(calls::lines(creation), expected);

	const std::string path = creation[1].name;
	const std::string file = "/fisheye.effect";
	EXPECT_TRUE(path.size() > file.size() && path.compare(path.size() - file.size(), file.size(), file) == 0)
		<< path;
	EXPECT_EQ(creation[1].numbers[0], 0) << "no error text is asked for";
	EXPECT_EQ(creation[1].result, record()->effect);
	for (size_t i = 3; i < creation.size(); i++)
		EXPECT_EQ(creation[i].object, record()->effect);
}

TEST_F(lifecycle, first_rendered_frame_creates_the_vertex_buffer_and_later_frames_reuse_it)
{
	attach(320, 160, R"({"sformat":"mono"})");
	calls::frame mono = {.width = 320,
			     .height = 160,
			     .technique = "Draw",
			     .rotation_degrees = 0.0f,
			     .eyes = {calls::default_fisheye_eyes[0]}};

	ASSERT_EQ(calls::lines(render_once()), calls::expected_frame(mono));
	gs_vertbuffer_t *vbuffer = record()->vbuffer;
	ASSERT_NE(vbuffer, nullptr);

	mono.creates_buffer = false;
	for (int frame = 0; frame < 3; frame++) {
		ASSERT_TRUE(obs_host::wait_ticks(1));
		EXPECT_EQ(calls::lines(render_once()), calls::expected_frame(mono)) << "frame " << frame + 2;
	}

	/* Stereo from the next ticks on: the same buffer now carries both eyes. */
	obs_host::update_filter(filter, R"({"sformat":"stereo"})");
	ASSERT_TRUE(obs_host::wait_ticks(2));
	const std::vector<calls::call> stereo_frame = render_once();
	EXPECT_EQ(calls::lines(stereo_frame), calls::expected_frame({.width = 320,
								     .height = 160,
								     .technique = "Draw",
								     .rotation_degrees = 0.0f,
								     .eyes = calls::default_fisheye_eyes,
								     .creates_buffer = false}));
	EXPECT_EQ(record()->vbuffer, vbuffer);
	for (const calls::call &c : stereo_frame)
		if (c.function.rfind("gs_vertexbuffer_", 0) == 0 || c.function == "gs_load_vertexbuffer") {
			EXPECT_EQ(c.object, vbuffer) << c.function;
		}
}

struct destroy_case {
	const char *name;
	int rendered_frames;
};

void PrintTo(const destroy_case &c, std::ostream *os)
{
	*os << c.name;
}

class destroy : public calls_test, public ::testing::WithParamInterface<destroy_case> {};

TEST_P(destroy, releases_the_effect_and_a_created_vertex_buffer_in_one_graphics_section)
{
	attach(64, 32, "{}");
	for (int i = 0; i < GetParam().rendered_frames; i++)
		render_once();
	const void *effect = record()->effect;
	const void *vbuffer = record()->vbuffer;
	EXPECT_EQ(vbuffer != nullptr, GetParam().rendered_frames > 0);

	calls::clear();
	obs_source_filter_remove(input, filter);
	filter = nullptr;
	/* libobs destroys the filter on a thread of its own, once nothing holds it any more. */
	ASSERT_TRUE(calls::wait_for("obs_leave_graphics"));

	std::vector<calls::call> destruction = graphics_calls_of_thread_calling("gs_effect_destroy");
	/* Destroying nothing (a null texture render target) is no release of anything. */
	std::erase_if(destruction,
		      [](const calls::call &c) { return c.function == "gs_texrender_destroy" && !c.object; });

	std::vector<std::string> expected = {"obs_enter_graphics", "gs_effect_destroy"};
	if (vbuffer)
		expected.push_back("gs_vertexbuffer_destroy");
	expected.push_back("obs_leave_graphics");
	ASSERT_EQ(calls::lines(destruction), expected);
	EXPECT_EQ(destruction[1].object, effect);
	if (vbuffer) {
		EXPECT_EQ(destruction[2].object, vbuffer);
	}
}

INSTANTIATE_TEST_SUITE_P(instances, destroy,
			 ::testing::Values(destroy_case{"never_rendered", 0}, destroy_case{"rendered", 2}),
			 [](const auto &info) { return std::string(info.param.name); });

} // namespace
