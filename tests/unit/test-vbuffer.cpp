/* The vertex buffer of both eyes: libobs runs with the OpenGL renderer (no module loaded) so
 * that a real buffer can be made, and fill_eye_mesh() is checked in the buffer's own arrays. */

#include "unit-support.h"
#include "obs-host.h"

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

void expect_vertex(const vec3 &p, const vec2 &uv, float x, float y, float u, float v)
{
	EXPECT_EQ(p.x, x);
	EXPECT_EQ(p.y, y);
	EXPECT_EQ(p.z, 0.0f);
	EXPECT_EQ(p.w, 0.0f);
	EXPECT_EQ(uv.x, u);
	EXPECT_EQ(uv.y, v);
}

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

TEST_F(vbuffer, stereo_fill_writes_both_eyes_shifted_by_the_output_height)
{
	fill(90.0f, 3360, 1680, 1920, 960, true, false);
	{
		SCOPED_TRACE("vertex 0");
		expect_vertex(points()[0], uvs()[0], 360, 0, 0.25f, 0);
	}
	{
		SCOPED_TRACE("vertex 53");
		expect_vertex(points()[53], uvs()[53], 0, 1320, 0, 0.75f);
	}
	{
		SCOPED_TRACE("vertex 54");
		expect_vertex(points()[54], uvs()[54], 2040, 0, 0.25f, 0);
	}
	{
		SCOPED_TRACE("vertex 107");
		expect_vertex(points()[107], uvs()[107], 1680, 1320, 0, 0.75f);
	}
	expect_right_eye_shifted(1680.0f);
}

TEST_F(vbuffer, detail_1_right_eye_covers_the_right_half)
{
	fill(180.0f, 3840, 1920, 3840, 1920, true, false);
	float min_x = 1e9f, max_x = -1e9f;
	for (size_t i = 54; i < 108; i++) {
		min_x = std::min(min_x, points()[i].x);
		max_x = std::max(max_x, points()[i].x);
	}
	EXPECT_EQ(min_x, 1920.0f);
	EXPECT_EQ(max_x, 3840.0f);
	expect_right_eye_shifted(1920.0f);
}

/* Whatever the frame's shape, each eye covers exactly its half of the output: UHD at "1" and
 * "4", 3840 x 1920 at "6" (the lengths rounded to 16 apart) and an odd width at "1". */
TEST_F(vbuffer, each_eye_covers_exactly_its_half_of_the_output)
{
	struct half_case {
		const char *name;
		float angle;
		int32_t out_width, out_height, core_width, core_height;
	};
	const half_case cases[] = {
		{"UHD detail 1", 180.0f, 3840, 2160, 3840, 2160},
		{"UHD detail 4", 90.0f, 2592, 1456, 1920, 1080},
		{"3840x1920 detail 6", 60.0f, 2192, 1104, 1280, 640},
		{"1001x501 detail 1", 180.0f, 1001, 501, 1001, 501},
	};
	for (const half_case &c : cases) {
		SCOPED_TRACE(c.name);
		fill(c.angle, c.out_width, c.out_height, c.core_width, c.core_height, true, false);
		const float half = float(c.out_width) / 2.0f;
		for (size_t eye = 0; eye < 2; eye++) {
			float min_x = 1e9f, max_x = -1e9f, min_y = 1e9f, max_y = -1e9f;
			for (size_t i = 54 * eye; i < 54 * (eye + 1); i++) {
				min_x = std::min(min_x, points()[i].x);
				max_x = std::max(max_x, points()[i].x);
				min_y = std::min(min_y, points()[i].y);
				max_y = std::max(max_y, points()[i].y);
			}
			EXPECT_EQ(min_x, eye * half) << "eye " << eye;
			EXPECT_EQ(max_x, (eye + 1) * half) << "eye " << eye;
			EXPECT_EQ(min_y, 0.0f) << "eye " << eye;
			EXPECT_EQ(max_y, float(c.out_height)) << "eye " << eye;
		}
		expect_right_eye_shifted(half);
	}
}

TEST_F(vbuffer, stereo_2d_shifts_by_the_height_not_the_eye_width)
{
	/* The 2D eye is 1680 wide, the shift stays the output height, 960. */
	fill(90.0f, 1680, 960, 960, 540, true, true);
	{
		SCOPED_TRACE("vertex 54");
		expect_vertex(points()[54], uvs()[54], 1320, 0, 0.25f, 0);
	}
	{
		SCOPED_TRACE("vertex 107");
		expect_vertex(points()[107], uvs()[107], 960, 750, 0, 0.75f);
	}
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
	{
		SCOPED_TRACE("vertex 53");
		expect_vertex(points()[53], uvs()[53], 0, 750, 0, 0.75f);
	}

	/* After a stereo frame, a mono one rewrites the left eye only. */
	fill(90.0f, 3360, 1680, 1920, 960, true, false);
	const snapshot stereo = take();
	fill(60.0f, 1680, 960, 960, 540, false, true);
	const snapshot mono = take();

	EXPECT_EQ(memcmp(&mono.points[54], &stereo.points[54], 54 * sizeof(vec3)), 0);
	EXPECT_EQ(memcmp(&mono.uvs[54], &stereo.uvs[54], 54 * sizeof(vec2)), 0);
	EXPECT_NE(memcmp(&mono.points[0], &stereo.points[0], 54 * sizeof(vec3)), 0) << "left eye rewritten";
	EXPECT_NE(memcmp(&mono.uvs[0], &stereo.uvs[0], 54 * sizeof(vec2)), 0) << "left eye rewritten";
	{
		SCOPED_TRACE("vertex 53 after the mono fill");
		EXPECT_EQ(points()[53].y, 750.0f);
	}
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
