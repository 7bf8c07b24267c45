/* SPDX-License-Identifier: GPL-2.0-or-later */
/* When the filter holds the remap (a float texture of up to 32 MiB, rebuilt on the CPU when the
 * lens settings change): only while fisheye eyes draw in Fast or Sharp. Balanced, the default,
 * evaluates the lens model per pixel, so a filter on it never makes one nor pays for a rebuild. */

#include "host-fixture.h"

namespace {

class remap_use : public filtered_input_test {
protected:
	void render_frames(int n)
	{
		for (int frame = 0; frame < n; frame++) {
			obs_host::render(input);
			ASSERT_TRUE(obs_host::wait_ticks(1));
		}
	}
};

TEST_F(remap_use, balanced_fisheye_never_makes_it)
{
	attach(256, 128, "{}");
	render_frames(3);
	EXPECT_EQ(record()->remap.texture, nullptr);
	/* Nor after a lens change, which would rebuild it. */
	obs_host::update_filter(filter, R"({"left_circle_center_x":0.27,"lens_projection":"equisolid"})");
	ASSERT_TRUE(obs_host::wait_ticks(2));
	render_frames(3);
	EXPECT_EQ(record()->remap.texture, nullptr);
}

TEST_F(remap_use, fast_and_sharp_make_it_on_first_use_and_balanced_frees_it)
{
	attach(256, 128, R"({"sampling":"fast"})");
	render_frames(1);
	gs_texture_t *const made = record()->remap.texture;
	ASSERT_NE(made, nullptr);
	EXPECT_EQ(record()->remap.grid_size, 256u) << "two grid points per input pixel";
	EXPECT_EQ(record()->remap.lens_count, 2);

	/* Sharp reads the same positions: no rebuild. */
	obs_host::update_filter(filter, R"({"sampling":"sharp"})");
	ASSERT_TRUE(obs_host::wait_ticks(2));
	render_frames(2);
	EXPECT_EQ(record()->remap.texture, made);

	/* Mono draws one eye: rebuilt with one lens. */
	obs_host::update_filter(filter, R"({"sampling":"sharp","sformat":"mono"})");
	ASSERT_TRUE(obs_host::wait_ticks(2));
	render_frames(2);
	EXPECT_NE(record()->remap.texture, nullptr);
	EXPECT_EQ(record()->remap.lens_count, 1);

	obs_host::update_filter(filter, R"({"sampling":"balanced"})");
	ASSERT_TRUE(obs_host::wait_ticks(2));
	render_frames(2);
	EXPECT_EQ(record()->remap.texture, nullptr) << "Balanced kept the remap";
}

TEST_F(remap_use, erp_and_2d_input_do_without_it)
{
	attach(256, 128, R"({"sampling":"fast","vformat":"erp"})");
	render_frames(2);
	EXPECT_EQ(record()->remap.texture, nullptr);
	obs_host::update_filter(filter, R"({"sampling":"sharp","vformat":"2D"})");
	ASSERT_TRUE(obs_host::wait_ticks(2));
	render_frames(2);
	EXPECT_EQ(record()->remap.texture, nullptr);
}

} // namespace
