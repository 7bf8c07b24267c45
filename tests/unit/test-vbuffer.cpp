/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The vertex buffer of both eyes: libobs runs with the OpenGL renderer (no module loaded) so
 * that a real buffer can be made, and fill_eye_mesh() is checked in the buffer's own arrays. */

#include "unit-support.h"
#include "obs-host.h"
#include "eye-cases.h"

#include <util/bmem.h>

#include <array>

namespace {

class vbuffer : public ::testing::Test {
protected:
	/* One libobs per process: starting it again and again in one process now and then fails
	 * to open the X display. */
	static inline bool started = false;

	static void SetUpTestSuite()
	{
		obs_host::options opts;
		opts.base_width = 64;
		opts.base_height = 64;
		opts.fps = 60;
		started = obs_host::start(opts);
	}

	static void TearDownTestSuite()
	{
		if (started) {
			EXPECT_EQ(obs_host::stop(), 0) << "libobs allocations left after shutdown";
		}
		started = false;
	}

	gs_vertbuffer_t *vb = nullptr;
	bool in_graphics = false;

	void SetUp() override
	{
		ASSERT_TRUE(started) << "libobs did not start";
		/* Held for the whole test: the buffer's data is only reachable inside the context. */
		obs_enter_graphics();
		in_graphics = true;
		vb = make_eye_vbuffer();
		ASSERT_NE(vb, nullptr);
	}

	void TearDown() override
	{
		if (vb)
			gs_vertexbuffer_destroy(vb);
		if (in_graphics)
			obs_leave_graphics();
	}

	gs_vb_data *data() { return gs_vertexbuffer_get_data(vb); }
	vec3 *points() { return data()->points; }
	vec2 *uvs() { return static_cast<vec2 *>(data()->tvarray[0].array); }

	void fill(float angle, int32_t out_width, int32_t out_height, int32_t core_width, int32_t core_height,
		  bool second_eye, bool input_2d)
	{
		fill_eye_mesh(vb, angle, out_width, out_height, core_width, core_height, second_eye, input_2d);
	}

	struct snapshot {
		std::array<vec3, 108> points;
		std::array<vec2, 108> uvs;
	};
	snapshot take()
	{
		snapshot s;
		memcpy(s.points.data(), points(), sizeof(s.points));
		memcpy(s.uvs.data(), uvs(), sizeof(s.uvs));
		return s;
	}

	/* The left eye holds the lattice's triangles for these sizes (test-mesh.cpp checks those),
	 * bit for bit, flat. */
	void expect_left_eye_is_the_lattice(float angle, int32_t out_width, int32_t out_height, int32_t core_width,
					    int32_t core_height, bool second_eye, bool input_2d)
	{
		const eye_lattice l =
			build_eye_lattice(angle, out_width, out_height, core_width, core_height, second_eye, input_2d);
		std::array<vec3, 54> expected_points;
		std::array<vec2, 54> expected_uvs;
		ASSERT_EQ(triangulate_eye(l, expected_points.data(), expected_uvs.data()), 54);
		for (size_t i = 0; i < 54; i++) {
			SCOPED_TRACE(testing::Message() << "vertex " << i);
			EXPECT_FLOAT_BITS(points()[i].x, expected_points[i].x);
			EXPECT_FLOAT_BITS(points()[i].y, expected_points[i].y);
			EXPECT_FLOAT_BITS(points()[i].z, 0.0f);
			EXPECT_FLOAT_BITS(points()[i].w, 0.0f);
			EXPECT_FLOAT_BITS(uvs()[i].x, expected_uvs[i].x);
			EXPECT_FLOAT_BITS(uvs()[i].y, expected_uvs[i].y);
		}
	}

	/* Each right-eye vertex is its left-eye twin moved right by shift. */
	void expect_right_eye_shifted(float shift)
	{
		for (size_t i = 0; i < 54; i++) {
			SCOPED_TRACE(testing::Message() << "vertex " << 54 + i);
			EXPECT_FLOAT_BITS(points()[54 + i].x, points()[i].x + shift);
			EXPECT_FLOAT_BITS(points()[54 + i].y, points()[i].y);
			EXPECT_FLOAT_BITS(points()[54 + i].z, 0.0f);
			EXPECT_FLOAT_BITS(points()[54 + i].w, 0.0f);
			EXPECT_FLOAT_BITS(uvs()[54 + i].x, uvs()[i].x);
			EXPECT_FLOAT_BITS(uvs()[54 + i].y, uvs()[i].y);
		}
	}
};

TEST_F(vbuffer, holds_108_zeroed_vertices_with_one_uv_array)
{
	gs_vb_data *d = data();
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(d->num, 108u);
	EXPECT_EQ(d->num_tex, 1u);
	ASSERT_NE(d->tvarray, nullptr);
	EXPECT_EQ(d->tvarray[0].width, 2u);
	ASSERT_NE(d->tvarray[0].array, nullptr);
	ASSERT_NE(d->points, nullptr);
	EXPECT_EQ(d->normals, nullptr);
	EXPECT_EQ(d->tangents, nullptr);
	EXPECT_EQ(d->colors, nullptr);

	const snapshot s = take();
	const snapshot zero = {};
	EXPECT_EQ(memcmp(&s, &zero, sizeof(s)), 0) << "a new buffer starts zero-filled";
}

/* Stereo writes both eyes: the right one shifted by the output height, for fisheye eyes of every
 * frame shape (eye-cases.h) the right half of the output, each eye exactly its half. */
TEST_F(vbuffer, stereo_fill_writes_both_eyes_each_in_its_half)
{
	for (const unit::eye_case &c : unit::side_by_side_eyes) {
		SCOPED_TRACE(c.name);
		fill(c.angle, c.out_width, c.out_height, c.core_width, c.core_height, true, false);
		expect_left_eye_is_the_lattice(c.angle, c.out_width, c.out_height, c.core_width, c.core_height, true,
					       false);
		expect_right_eye_shifted(c.eye_w);
		float min_x = 1e9f, max_x = -1e9f, min_y = 1e9f, max_y = -1e9f;
		for (size_t i = 0; i < 108; i++) {
			min_x = std::min(min_x, points()[i].x);
			max_x = std::max(max_x, points()[i].x);
			min_y = std::min(min_y, points()[i].y);
			max_y = std::max(max_y, points()[i].y);
		}
		EXPECT_EQ(min_x, 0.0f);
		EXPECT_EQ(max_x, float(c.out_width));
		EXPECT_EQ(min_y, 0.0f);
		EXPECT_EQ(max_y, float(c.out_height));
	}
}

TEST_F(vbuffer, stereo_2d_shifts_by_the_height_not_the_eye_width)
{
	/* The 2D eye is 1680 wide, the shift stays the output height, 960. */
	fill(90.0f, 1680, 960, 960, 540, true, true);
	expect_left_eye_is_the_lattice(90.0f, 1680, 960, 960, 540, true, true);
	expect_right_eye_shifted(960.0f);
}

TEST_F(vbuffer, mono_fill_leaves_the_right_eye_as_it_was)
{
	/* On a new buffer the right eye stays zero. */
	fill(90.0f, 1680, 960, 960, 540, false, true);
	const snapshot first = take();
	const std::array<vec3, 54> zero_points = {};
	const std::array<vec2, 54> zero_uvs = {};
	EXPECT_EQ(memcmp(&first.points[54], zero_points.data(), sizeof(zero_points)), 0);
	EXPECT_EQ(memcmp(&first.uvs[54], zero_uvs.data(), sizeof(zero_uvs)), 0);
	expect_left_eye_is_the_lattice(90.0f, 1680, 960, 960, 540, false, true);

	/* After a stereo frame, a mono one rewrites the left eye only. */
	fill(90.0f, 3360, 1680, 1920, 960, true, false);
	const snapshot stereo = take();
	fill(60.0f, 1680, 960, 960, 540, false, true);
	const snapshot mono = take();

	EXPECT_EQ(memcmp(&mono.points[54], &stereo.points[54], 54 * sizeof(vec3)), 0);
	EXPECT_EQ(memcmp(&mono.uvs[54], &stereo.uvs[54], 54 * sizeof(vec2)), 0);
	EXPECT_NE(memcmp(&mono.points[0], &stereo.points[0], 54 * sizeof(vec3)), 0) << "left eye rewritten";
	EXPECT_NE(memcmp(&mono.uvs[0], &stereo.uvs[0], 54 * sizeof(vec2)), 0) << "left eye rewritten";
	expect_left_eye_is_the_lattice(60.0f, 1680, 960, 960, 540, false, true);
}

TEST_F(vbuffer, empty_slot_fill_collapses_both_eyes)
{
	fill(90.0f, 3360, 1680, 1920, 960, true, false);
	fill(0.0f, 0, 0, 0, 0, true, false);
	for (size_t i = 0; i < 108; i++) {
		SCOPED_TRACE(testing::Message() << "vertex " << i);
		EXPECT_FLOAT_BITS(points()[i].x, 0.0f);
		EXPECT_FLOAT_BITS(points()[i].y, 0.0f);
	}
}

TEST_F(vbuffer, fills_allocate_nothing_and_keep_the_arrays)
{
	fill(90.0f, 3360, 1680, 1920, 960, true, false);
	gs_vb_data *const d = data();
	vec3 *const p = points();
	void *const t = d->tvarray[0].array;

	/* libobs's own threads allocate now and then, so one round can be off by their odd
	 * allocation; a fill that kept anything would be off by 100 in every round. */
	long change = 0;
	for (int round = 0; round < 10; round++) {
		const long before = bnum_allocs();
		for (int i = 0; i < 100; i++) {
			const bool stereo = i % 2 == 0;
			fill_eye_mesh(vb, stereo ? 90.0f : 60.0f, 3360 - 16 * (i % 5), 1680, 1920, 960, stereo,
				      i % 3 == 0);
		}
		change = bnum_allocs() - before;
		if (change == 0)
			break;
	}
	EXPECT_EQ(change, 0) << "live allocations changed across 100 fills in every round";
	EXPECT_EQ(data(), d);
	EXPECT_EQ(data()->points, p);
	EXPECT_EQ(data()->tvarray[0].array, t);
	EXPECT_EQ(data()->num, 108u);
}

} // namespace
