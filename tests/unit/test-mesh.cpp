/* SPDX-License-Identifier: GPL-2.0-or-later */
/* One eye's lattice and its triangles, computed without a graphics context. */

#include "unit-support.h"
#include "eye-cases.h"

#include <array>
#include <iterator>
#include <vector>

namespace {

/* Lattice indices of triangles 0 to 17, three per triangle, as each eye is cut. */
constexpr std::array<int, 54> triangle_lattice_indices = {
	1,  2,  13, 1, 13, 12, 13, 4, 5,  13, 5, 14, 15, 14, 7,  15, 7, 8, 11, 12, 15, 11, 15, 10, 12, 13, 14,
	12, 14, 15, 0, 12, 11, 0,  1, 12, 2,  3, 13, 3,  4,  13, 14, 5, 6, 14, 6,  7,  15, 8,  9,  15, 9,  10,
};

struct xy {
	float x, y;
};

using point_table = std::array<xy, 16>;

/* The texture coordinates of the 16 points, from the margin m, the edge value 1 - m and the
 * core's far side m + f. */
point_table uv_table(float m, float edge, float core)
{
	return {{
		{0, 0},
		{m, 0},
		{edge, 0},
		{1, 0},
		{1, m},
		{1, edge},
		{1, 1},
		{edge, 1},
		{m, 1},
		{0, 1},
		{0, edge},
		{0, m},
		{m, m},
		{core, m},
		{core, core},
		{m, core},
	}};
}

struct margins {
	float f, m, edge, core;
};

/* f = angle / 180, m = (1 - f) * 0.5, then 1 - m and m + f, each rounded to float. */
margins margins_for(float core_angle_degrees)
{
	volatile float angle = core_angle_degrees;
	volatile float f = angle / 180.0f;
	volatile float m = (1.0f - f) * 0.5f;
	volatile float edge = 1.0f - m;
	volatile float core = m + f;
	return {f, m, edge, core};
}

point_table expected_uvs(float core_angle_degrees)
{
	const margins g = margins_for(core_angle_degrees);
	return uv_table(g.m, g.edge, g.core);
}

void expect_points(const std::array<vec2, 16> &actual, const point_table &expected, const char *what)
{
	for (size_t i = 0; i < 16; i++) {
		SCOPED_TRACE(testing::Message() << what << " " << i);
		EXPECT_FLOAT_BITS(actual[i].x, expected[i].x);
		EXPECT_FLOAT_BITS(actual[i].y, expected[i].y);
	}
}

struct lattice_input {
	const char *name;
	float angle;
	int32_t out_width, out_height, core_width, core_height;
	bool input_2d;
	bool second_eye = true; /* stereo unless a case says mono */
};

eye_lattice build(const lattice_input &in)
{
	return build_eye_lattice(in.angle, in.out_width, in.out_height, in.core_width, in.core_height, in.second_eye,
				 in.input_2d);
}

struct eye_mesh {
	std::array<vec3, 54> points;
	std::array<vec2, 54> uvs;
};

eye_mesh triangulate(const eye_lattice &lattice)
{
	eye_mesh mesh;
	memset(&mesh, 0xCD, sizeof(mesh));
	EXPECT_EQ(triangulate_eye(lattice, mesh.points.data(), mesh.uvs.data()), 54);
	return mesh;
}

/* 3840 x 1920 fisheye stereo at detail "2". */
const lattice_input worked_example = {"3840x1920 detail 2", 90.0f, 3360, 1680, 1920, 960, false};

TEST(eye_lattice, worked_example_vertices_0_and_53)
{
	const eye_mesh mesh = triangulate(build(worked_example));
	EXPECT_EQ(mesh.points[0].x, 360.0f);
	EXPECT_EQ(mesh.points[0].y, 0.0f);
	EXPECT_EQ(mesh.uvs[0].x, 0.25f);
	EXPECT_EQ(mesh.uvs[0].y, 0.0f);
	EXPECT_EQ(mesh.points[53].x, 0.0f);
	EXPECT_EQ(mesh.points[53].y, 1320.0f);
	EXPECT_EQ(mesh.uvs[53].x, 0.0f);
	EXPECT_EQ(mesh.uvs[53].y, 0.75f);
}

TEST(eye_lattice, detail_1_core_triangles_map_the_eye_onto_the_unit_square)
{
	const eye_lattice l = build({"detail 1", 180.0f, 3840, 1920, 3840, 1920, false});
	const eye_mesh mesh = triangulate(l);
	/* Triangles 8 and 9 map (0, 0)-(1920, 1920) onto (0, 0)-(1, 1). */
	const xy core_positions[6] = {{0, 0}, {1920, 0}, {1920, 1920}, {0, 0}, {1920, 1920}, {0, 1920}};
	const xy core_uvs[6] = {{0, 0}, {1, 0}, {1, 1}, {0, 0}, {1, 1}, {0, 1}};
	for (int k = 0; k < 6; k++) {
		SCOPED_TRACE(testing::Message() << "vertex " << 24 + k);
		EXPECT_EQ(mesh.points[24 + k].x, core_positions[k].x);
		EXPECT_EQ(mesh.points[24 + k].y, core_positions[k].y);
		EXPECT_EQ(mesh.uvs[24 + k].x, core_uvs[k].x);
		EXPECT_EQ(mesh.uvs[24 + k].y, core_uvs[k].y);
	}
}

/* The odd fisheye core is a row of side_by_side_eyes; a 2D eye keeps its odd width as well. */
TEST(eye_lattice, odd_2d_borders_leave_edge_points_one_pixel_beyond_the_core)
{
	/* 2D: eye 1921 wide, core 1082, border_x (1921 - 1082) / 2 = 419. */
	const eye_lattice wide = build({"odd 2D", 90.0f, 1921, 960, 1082, 541, true});
	for (int i : {2, 7})
		EXPECT_EQ(wide.positions[i].x, 1502.0f) << "point " << i;
	for (int i : {13, 14})
		EXPECT_EQ(wide.positions[i].x, 1501.0f) << "point " << i;
	for (int i : {1, 8, 12, 15})
		EXPECT_EQ(wide.positions[i].x, 419.0f) << "point " << i;
	for (int i : {3, 4, 5, 6})
		EXPECT_EQ(wide.positions[i].x, 1921.0f) << "point " << i;
	EXPECT_EQ(wide.positions[5].y, 751.0f);
	EXPECT_EQ(wide.positions[14].y, 750.0f);
}

TEST(eye_lattice, border_halving_truncates_toward_zero)
{
	/* A core 3 pixels taller than the eye: -3 / 2 is -1, not -2. */
	const eye_lattice l = build({"core taller than eye", 90.0f, 960, 960, 960, 963, true});
	EXPECT_EQ(l.positions[4].y, -1.0f);
	EXPECT_EQ(l.positions[11].y, -1.0f);
	EXPECT_EQ(l.positions[12].y, -1.0f);
	EXPECT_EQ(l.positions[5].y, 961.0f);
	EXPECT_EQ(l.positions[14].y, 962.0f);
}

TEST(eye_lattice, core_angle_60_keeps_edge_and_core_values_apart)
{
	const margins g = margins_for(60.0f);
	/* The two ways to the core's far side round differently. */
	ASSERT_NE(unit::bits(g.edge), unit::bits(g.core));

	const eye_lattice l = build({"detail 5", 60.0f, 2592, 1296, 1280, 640, false});
	expect_points(l.uvs, uv_table(g.m, g.edge, g.core), "uv");
	EXPECT_FLOAT_BITS(l.uvs[2].x, g.edge);
	EXPECT_FLOAT_BITS(l.uvs[13].x, g.core);
	EXPECT_FLOAT_BITS(l.uvs[5].y, g.edge);
	EXPECT_FLOAT_BITS(l.uvs[15].y, g.core);
}

TEST(eye_lattice, empty_slot_collapses_every_point)
{
	const eye_lattice l = build({"empty slot", 0.0f, 0, 0, 0, 0, false});
	for (size_t i = 0; i < 16; i++) {
		SCOPED_TRACE(i);
		EXPECT_FLOAT_BITS(l.positions[i].x, 0.0f);
		EXPECT_FLOAT_BITS(l.positions[i].y, 0.0f);
	}
	expect_points(l.uvs, uv_table(0.5f, 0.5f, 0.5f), "uv");
}

/* The eyes of side_by_side_eyes (eye-cases.h) and those of 2D input, empty slots and a tiny eye. */
std::vector<lattice_input> every_eye()
{
	std::vector<lattice_input> eyes;
	for (const unit::eye_case &c : unit::side_by_side_eyes)
		eyes.push_back({c.name, c.angle, c.out_width, c.out_height, c.core_width, c.core_height, false});
	const lattice_input others[] = {
		{"2D mono detail 2", 90.0f, 1680, 960, 960, 540, true},
		{"odd 2D", 90.0f, 1921, 960, 1082, 541, true},
		{"empty slot", 0.0f, 0, 0, 0, 0, false},
		{"empty slot 2D", 0.0f, 0, 0, 0, 0, true},
		{"tiny 2D", 90.0f, 7, 3, 1, 1, true},
	};
	eyes.insert(eyes.end(), std::begin(others), std::end(others));
	return eyes;
}

TEST(eye_lattice, uvs_depend_on_the_core_angle_alone)
{
	const std::vector<lattice_input> sizes = every_eye();
	for (float angle : {0.0f, 30.0f, 45.0f, 60.0f, 90.0f, 100.5f, 120.0f, 180.0f}) {
		const point_table expected = expected_uvs(angle);
		for (lattice_input in : sizes) {
			SCOPED_TRACE(testing::Message() << "angle " << angle << ", " << in.name);
			in.angle = angle;
			expect_points(build(in).uvs, expected, "uv");
		}
	}
}

/* The 16 positions of an eye eye_w wide and eye_h high with a core of core_w by core_h whose
 * top-left corner is at (bx, by); the far edge points keep any odd pixel, as the lattice does. */
point_table positions_for(float eye_w, float eye_h, float core_w, float core_h, float bx, float by)
{
	return {{
		{0, 0},
		{bx, 0},
		{eye_w - bx, 0},
		{eye_w, 0},
		{eye_w, by},
		{eye_w, eye_h - by},
		{eye_w, eye_h},
		{eye_w - bx, eye_h},
		{bx, eye_h},
		{0, eye_h},
		{0, eye_h - by},
		{0, by},
		{bx, by},
		{bx + core_w, by},
		{bx + core_w, by + core_h},
		{bx, by + core_h},
	}};
}

/* Every point of the eyes of real frame shapes, side by side (eye-cases.h). */
TEST(eye_lattice, side_by_side_eye_is_half_the_output_wide)
{
	for (const unit::eye_case &c : unit::side_by_side_eyes) {
		SCOPED_TRACE(c.name);
		const eye_lattice l =
			build({c.name, c.angle, c.out_width, c.out_height, c.core_width, c.core_height, false});
		expect_points(l.positions,
			      positions_for(c.eye_w, float(c.out_height), c.core_w, float(c.core_height), c.border_x,
					    c.border_y),
			      "position");
		expect_points(l.uvs, expected_uvs(c.angle), "uv");
	}
}

/* The texture coordinates of the two simplest cores, by hand: a 90-degree core spans the middle
 * half of the eye, a 180-degree core all of it. */
TEST(eye_lattice, uvs_of_90_and_180_degree_cores)
{
	expect_points(build({"90", 90.0f, 3360, 1680, 1920, 960, false}).uvs, uv_table(0.25f, 0.75f, 0.75f), "90");
	expect_points(build({"180", 180.0f, 3840, 1920, 3840, 1920, false}).uvs, uv_table(0.0f, 1.0f, 1.0f), "180");
}

/* Mono and 2D eyes keep their width: the output height for one fisheye or ERP eye, the output
 * width for 2D, in stereo too (2D draws no second eye). */
TEST(eye_lattice, mono_and_2d_eyes_keep_their_width)
{
	const lattice_input mono = {"mono UHD detail 4", 90.0f, 1296, 1296, 960, 960, false, false};
	expect_points(build(mono).positions, positions_for(1296, 1296, 960, 960, 168, 168), "mono");
	for (bool second_eye : {false, true}) {
		SCOPED_TRACE(second_eye ? "2D stereo" : "2D mono");
		const lattice_input flat = {"2D", 90.0f, 1680, 960, 960, 540, true, second_eye};
		expect_points(build(flat).positions, positions_for(1680, 960, 960, 540, 360, 210), "2D");
	}
}

/* A source exactly twice as wide as high keeps its mesh bit for bit: the eye is as wide as the
 * output is high and the core as wide as it is high, with the borders halved in integers, at
 * every level and height where the output came out twice as wide as high too (odd heights
 * included, where the core width is odd). */
TEST(eye_lattice, sources_twice_as_wide_as_high_keep_the_square_eye)
{
	int compared = 0;
	for (int32_t h = 2; h <= 4400; h += 37) {
		for (size_t level = 0; level < detail_level_count; level++) {
			const detail_level &d = detail_levels[level];
			const int32_t out_w = scaled_length(2 * h, d.output_scale, level != 0);
			const int32_t out_h = scaled_length(h, d.output_scale, level != 0);
			const int32_t core_w = scaled_length(2 * h, d.core_scale, false);
			const int32_t core_h = scaled_length(h, d.core_scale, false);
			if (out_w != 2 * out_h)
				continue;
			SCOPED_TRACE(testing::Message() << 2 * h << " x " << h << " at level " << level + 1);
			const int32_t bx = (out_h - core_h) / 2;
			const eye_lattice l = build({"2:1", 90.0f, out_w, out_h, core_w, core_h, false});
			expect_points(l.positions,
				      positions_for(float(out_h), float(out_h), float(core_h), float(core_h), float(bx),
						    float(bx)),
				      "position");
			compared++;
		}
	}
	EXPECT_GT(compared, 300);
}

TEST(triangulate_eye, cuts_18_triangles_from_the_lattice_indices)
{
	/* A lattice whose every point is told apart by its value. */
	eye_lattice l;
	for (int k = 0; k < 16; k++) {
		vec2_set(&l.positions[size_t(k)], float(k), float(100 + k));
		vec2_set(&l.uvs[size_t(k)], float(k) / 16.0f, 1.0f - float(k) / 32.0f);
	}

	constexpr size_t guard = 6;
	std::array<vec3, 54 + guard> points;
	std::array<vec2, 54 + guard> uvs;
	memset(points.data(), 0xCD, sizeof(points));
	memset(uvs.data(), 0xCD, sizeof(uvs));
	decltype(points) points_before = points;
	decltype(uvs) uvs_before = uvs;

	EXPECT_EQ(triangulate_eye(l, points.data(), uvs.data()), 54);

	for (size_t i = 0; i < 54; i++) {
		const int k = triangle_lattice_indices[i];
		SCOPED_TRACE(testing::Message() << "vertex " << i << " (lattice " << k << ")");
		EXPECT_FLOAT_BITS(points[i].x, float(k));
		EXPECT_FLOAT_BITS(points[i].y, float(100 + k));
		EXPECT_FLOAT_BITS(points[i].z, 0.0f);
		EXPECT_FLOAT_BITS(points[i].w, 0.0f);
		EXPECT_FLOAT_BITS(uvs[i].x, float(k) / 16.0f);
		EXPECT_FLOAT_BITS(uvs[i].y, 1.0f - float(k) / 32.0f);
	}
	EXPECT_EQ(memcmp(&points[54], &points_before[54], guard * sizeof(vec3)), 0) << "wrote past vertex 53";
	EXPECT_EQ(memcmp(&uvs[54], &uvs_before[54], guard * sizeof(vec2)), 0) << "wrote past vertex 53";
}

/* Twice the signed area of a triangle, positive when it runs clockwise on an image whose y
 * axis points down. */
double twice_area(double x0, double y0, double x1, double y1, double x2, double y2)
{
	return (x1 - x0) * (y2 - y0) - (y1 - y0) * (x2 - x0);
}

TEST(triangulate_eye, triangles_run_clockwise_and_tile_the_eye)
{
	const std::vector<lattice_input> cases = every_eye();
	for (const lattice_input &c : cases) {
		SCOPED_TRACE(c.name);
		const eye_mesh mesh = triangulate(build(c));
		const double eye_w = c.input_2d ? c.out_width : c.out_width / 2.0;

		double area = 0.0;
		double uv_area = 0.0;
		int with_area = 0;
		for (size_t t = 0; t < 18; t++) {
			SCOPED_TRACE(testing::Message() << "triangle " << t);
			const vec3 *p = &mesh.points[3 * t];
			const vec2 *uv = &mesh.uvs[3 * t];
			const double a = twice_area(p[0].x, p[0].y, p[1].x, p[1].y, p[2].x, p[2].y);
			const double b = twice_area(uv[0].x, uv[0].y, uv[1].x, uv[1].y, uv[2].x, uv[2].y);
			EXPECT_GE(a, 0.0) << "counter-clockwise on the image";
			EXPECT_GE(b, 0.0) << "counter-clockwise in the texture";
			area += a / 2;
			uv_area += b / 2;
			with_area += a > 0;
		}
		EXPECT_EQ(area, eye_w * c.out_height) << "the triangles tile the eye";
		if (c.out_height > 0) {
			EXPECT_NEAR(uv_area, 1.0, 1e-6) << "the triangles tile the texture";
		}
		const int expected_with_area = c.out_height == 0 ? 0 : c.angle == 180.0f ? 2 : 18;
		EXPECT_EQ(with_area, expected_with_area) << "triangles with area";
	}
}

TEST(triangulate_eye, detail_1_borders_and_corners_have_zero_area)
{
	const eye_mesh mesh = triangulate(build({"detail 1", 180.0f, 3840, 1920, 3840, 1920, false}));
	for (size_t t = 0; t < 18; t++) {
		const vec3 *p = &mesh.points[3 * t];
		const double a = twice_area(p[0].x, p[0].y, p[1].x, p[1].y, p[2].x, p[2].y);
		if (t == 8 || t == 9)
			EXPECT_EQ(a, 1920.0 * 1920.0) << "triangle " << t;
		else
			EXPECT_EQ(a, 0.0) << "triangle " << t;
	}
}

} // namespace
