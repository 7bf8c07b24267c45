/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The mapping grid against the filter's per-pixel table: the same output size, regions and black
 * pixels, positions within 0.01 input pixels wherever the pixel is wholly inside its lens circle,
 * on 2:1, 16:9 and 17:9 frames, every detail level, square eyes, mono, ERP and turned lenses.
 * And a rotation given to the nodes turns the view: the identity changes nothing, and a yaw
 * moves the centre of the eye to where the table puts the direction the yaw brings there. The CPU
 * engine's plan takes new nodes without being made again. */

#include "unit-support.h"
#include "grid-rows.h"
#include "lensfold-remap-table.h"
#include "remap-table-proc.h"
#include "mapping-grid.h"
#include "remap-engine.h"

#include <obs-data.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct grid_case {
	const char *name;
	uint32_t input_width, input_height;
	const char *detail;
	const char *settings; /* JSON over the defaults */
};

void PrintTo(const grid_case &c, std::ostream *os)
{
	*os << c.name;
}

/* clang-format off */
const grid_case grid_cases[] = {
	{"2to1_detail1",           1920, 960,  "1", "{}"},
	{"2to1_detail4",           1920, 960,  "4", "{}"},
	{"2to1_detail6_sharp",     1920, 960,  "6", R"({"sampling": "sharp"})"},
	{"16to9_detail2",          1280, 720,  "2", "{}"},
	{"16to9_detail5_turned",   1280, 720,  "5", R"({"left_yaw_degrees": 7.5, "right_pitch_degrees": -4, "right_roll_degrees": 3, "fisheye_rotation_degrees": 20})"},
	{"17to9_detail3",          1360, 720,  "3", R"({"lens_projection": "equisolid", "left_fov_degrees": 200, "right_fov_degrees": 190})"},
	{"17to9_square_eyes",      1360, 720,  "1", R"({"output_size": "square", "eye_height": 640})"},
	{"2to1_mono_stereographic", 1920, 960, "3", R"({"sformat": "mono", "lens_projection": "stereographic"})"},
	{"2to1_erp",               1920, 960,  "2", R"({"vformat": "erp"})"},
	{"16to9_2d",               1280, 720,  "1", R"({"vformat": "2D"})"},
};
/* clang-format on */

lensfold_data record_for(const grid_case &c)
{
	unit::settings s;
	obs_data_t *over = obs_data_create_from_json(c.settings);
	obs_data_apply(s, over);
	obs_data_release(over);
	obs_data_set_string(s, "detail", c.detail);
	return unit::updated_record(s);
}

std::vector<remap_table_entry> table_of(const lensfold_data &r, const grid_case &c, remap_table_request &q)
{
	q = {};
	q.input_width = c.input_width;
	q.input_height = c.input_height;
	fill_remap_table(&r, q);
	std::vector<remap_table_entry> table(size_t(q.width) * q.height);
	q.entries = table.data();
	q.capacity = table.size();
	fill_remap_table(&r, q);
	return table;
}

mapping_grid grid_of(const lensfold_data &r, const grid_case &c)
{
	mapping_grid g{};
	g.input_width = c.input_width;
	g.input_height = c.input_height;
	fill_mapping_grid(&r, g);
	return g;
}

/* The grid of a case's settings. */
mapping_grid grid_of(const grid_case &c)
{
	return grid_of(record_for(c), c);
}

class mapping_grid_test : public testing::TestWithParam<grid_case> {};

TEST_P(mapping_grid_test, MatchesThePerPixelTable)
{
	const grid_case &c = GetParam();
	const lensfold_data r = record_for(c);
	remap_table_request q;
	const std::vector<remap_table_entry> table = table_of(r, c, q);
	ASSERT_EQ(q.error, 0);
	const mapping_grid g = grid_of(r, c);
	ASSERT_EQ(g.error, 0);
	ASSERT_EQ(g.width, q.width);
	ASSERT_EQ(g.height, q.height);
	EXPECT_EQ(g.sampling, q.sampling);
	for (int e = 0; e < 2; e++) {
		EXPECT_FLOAT_BITS(g.regions[e].x0, q.regions[e].x0);
		EXPECT_FLOAT_BITS(g.regions[e].y0, q.regions[e].y0);
		EXPECT_FLOAT_BITS(g.regions[e].x1, q.regions[e].x1);
		EXPECT_FLOAT_BITS(g.regions[e].y1, q.regions[e].y1);
	}
	/* Every node no more than the step apart in output pixels. */
	const uint32_t eye_width = g.eyes == 2 ? g.width / 2 : std::min(g.width, g.height);
	EXPECT_GE(g.nodes_u - 3, eye_width / mapping_grid_step);

	std::vector<float> nodes(mapping_grid_node_floats(g));
	fill_mapping_grid_nodes(g, nodes.data(), nullptr);
	std::vector<remap_table_entry> row(g.width);
	double worst = 0.0, worst_coverage = 0.0, worst_major = 0.0;
	size_t inside = 0;
	for (uint32_t y = 0; y < g.height; y++) {
		mapping_grid_row(g, nodes.data(), y, row.data());
		for (uint32_t x = 0; x < g.width; x++) {
			const remap_table_entry &t = table[size_t(y) * g.width + x], &m = row[x];
			ASSERT_EQ(m.region, t.region) << x << ", " << y;
			ASSERT_EQ(m.coverage == 0.0f, t.coverage == 0.0f) << x << ", " << y;
			worst_coverage = std::max(worst_coverage, double(std::fabs(m.coverage - t.coverage)));
			if (t.coverage < 1.0f)
				continue;
			inside++;
			worst = std::max({worst, double(std::fabs(m.x - t.x)), double(std::fabs(m.y - t.y))});
			/* Its length: where the steps across and down are as long, either is the major axis. */
			worst_major =
				std::max(worst_major, std::fabs(std::hypot(double(m.major_x), double(m.major_y)) -
								std::hypot(double(t.major_x), double(t.major_y))));
		}
	}
	EXPECT_GT(inside, size_t(g.width) * g.height / 3);
	EXPECT_LT(worst, 0.01) << "input pixels";
	/* The steps to the next pixel and the smoothed edges follow the same positions; the table's
	 * rho comes from a bilinear remap, whose steps jump from cell to cell, and the edges' smoothing
	 * divides by them. */
	EXPECT_LT(worst_major, 0.01);
	EXPECT_LT(worst_coverage, 0.1);
	RecordProperty("worst_position_error", std::to_string(worst));
}

/* The rows worked out four pixels at a time equal those worked out one at a time, bit for bit,
 * of the lens model's nodes and of a turned view's. */
TEST_P(mapping_grid_test, VectorRowsEqualThePlainRows)
{
	const mapping_grid g = grid_of(GetParam());
	ASSERT_EQ(g.error, 0);
	std::vector<float> nodes(mapping_grid_node_floats(g));
	const double a = 0.03;
	const float turn[9] = {float(std::cos(a)),  0, float(std::sin(a)), 0, 1, 0,
			       float(-std::sin(a)), 0, float(std::cos(a))};
	std::vector<remap_table_entry> plain(g.width), vector(g.width);
	for (const float *rotation : {static_cast<const float *>(nullptr), turn}) {
		fill_mapping_grid_nodes(g, nodes.data(), rotation);
		for (uint32_t y = 0; y < g.height; y++) {
			use_vector_grid_rows(false);
			mapping_grid_row(g, nodes.data(), y, plain.data());
			use_vector_grid_rows(true);
			mapping_grid_row(g, nodes.data(), y, vector.data());
			ASSERT_EQ(memcmp(plain.data(), vector.data(), plain.size() * sizeof(remap_table_entry)), 0)
				<< "row " << y << (rotation ? ", turned" : "");
		}
	}
}

/* The rows made from a point a pixel, each pixel's steps its neighbours' positions, agree with
 * the rows of three points a pixel within rounding, also at the seams of the mesh's triangles
 * (whose planes of u and v slope otherwise: on the detail levels' meshes a step down across a
 * seam is half as long again), the eyes' edges and the output's last row and column: the same
 * positions and regions, the major axis's length and the coverage within float rounding of the
 * steps, of the lens model's nodes and of a turned view's. Four pixels at a time, and one, alike
 * bit for bit. */
TEST_P(mapping_grid_test, RowsFromPointsAgreeWithinRounding)
{
	const mapping_grid g = grid_of(GetParam());
	ASSERT_EQ(g.error, 0);
	std::vector<float> nodes(mapping_grid_node_floats(g));
	/* 3 degrees about (1, 1, 1): yaw, pitch and roll at once (Rodrigues's formula). */
	const double a = 3.0 * 3.14159265358979323846 / 180.0, k = 1.0 / std::sqrt(3.0);
	const double c1 = std::cos(a), s1 = std::sin(a) * k, t1 = (1.0 - c1) * k * k;
	const float turn[9] = {float(c1 + t1), float(t1 - s1), float(t1 + s1), float(t1 + s1), float(c1 + t1),
			       float(t1 - s1), float(t1 - s1), float(t1 + s1), float(c1 + t1)};
	std::vector<remap_table_entry> three(g.width);
	for (const float *rotation : {static_cast<const float *>(nullptr), turn}) {
		SCOPED_TRACE(rotation ? "turned" : "plain");
		fill_mapping_grid_nodes(g, nodes.data(), rotation);
		use_vector_grid_rows(false);
		const std::vector<remap_table_entry> plain = unit::rows_from_points(g, nodes.data());
		use_vector_grid_rows(true);
		const std::vector<remap_table_entry> vector = unit::rows_from_points(g, nodes.data());
		ASSERT_EQ(memcmp(plain.data(), vector.data(), plain.size() * sizeof(remap_table_entry)), 0);
		double worst_major = 0.0, worst_coverage = 0.0;
		for (uint32_t y = 0; y < g.height; y++) {
			mapping_grid_row(g, nodes.data(), y, three.data());
			for (uint32_t x = 0; x < g.width; x++) {
				const remap_table_entry &a = three[x], &b = plain[size_t(y) * g.width + x];
				ASSERT_EQ(a.region, b.region) << x << ", " << y;
				ASSERT_EQ(unit::bits(a.x), unit::bits(b.x)) << x << ", " << y;
				ASSERT_EQ(unit::bits(a.y), unit::bits(b.y)) << x << ", " << y;
				ASSERT_EQ(a.coverage == 0.0f, b.coverage == 0.0f) << x << ", " << y;
				/* Its length: where the steps across and down are as long, either is the
				 * major axis, and rounding may choose the other. */
				worst_major = std::max(worst_major,
						       std::fabs(std::hypot(double(a.major_x), double(a.major_y)) -
								 std::hypot(double(b.major_x), double(b.major_y))));
				worst_coverage = std::max(worst_coverage, double(std::fabs(a.coverage - b.coverage)));
			}
		}
		EXPECT_LT(worst_major, 1e-5) << "input pixels";
		EXPECT_LT(worst_coverage, 1e-5);
		RecordProperty(rotation ? "worst_major_turned" : "worst_major", std::to_string(worst_major));
		RecordProperty(rotation ? "worst_coverage_turned" : "worst_coverage", std::to_string(worst_coverage));
	}
}

INSTANTIATE_TEST_SUITE_P(Frames, mapping_grid_test, testing::ValuesIn(grid_cases),
			 [](const testing::TestParamInfo<grid_case> &i) { return std::string(i.param.name); });

/* The extra rotation: the identity gives the nodes bit for bit, and a yaw of the view brings into
 * the eye's centre what the table shows at the longitude the yaw turns to. */
TEST(MappingGrid, RotationTurnsTheView)
{
	const grid_case c = {"rotation", 1920, 960, "1", "{}"};
	const lensfold_data r = record_for(c);
	const mapping_grid g = grid_of(r, c);
	ASSERT_EQ(g.error, 0);
	std::vector<float> plain(mapping_grid_node_floats(g)), same(plain.size()), turned(plain.size());
	fill_mapping_grid_nodes(g, plain.data(), nullptr);
	const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
	fill_mapping_grid_nodes(g, same.data(), identity);
	EXPECT_EQ(plain, same);

	/* Yaw by the angle between two output columns of the left eye's row through its centre
	 * (equirectangular: 180 degrees across the eye): direction d turned to R d looks where the
	 * output column further right looked. */
	const uint32_t eye_width = g.width / 2, centre = eye_width / 2, y = g.height / 2;
	const uint32_t shift = eye_width / 8;
	const double yaw = double(shift) / double(eye_width) * 3.14159265358979323846;
	const float rotation[9] = {float(std::cos(yaw)),  0, float(std::sin(yaw)), 0, 1, 0,
				   float(-std::sin(yaw)), 0, float(std::cos(yaw))};
	fill_mapping_grid_nodes(g, turned.data(), rotation);
	std::vector<remap_table_entry> row(g.width), plain_row(g.width);
	mapping_grid_row(g, turned.data(), y, row.data());
	mapping_grid_row(g, plain.data(), y, plain_row.data());
	EXPECT_NEAR(row[centre].x, plain_row[centre + shift].x, 0.05);
	EXPECT_NEAR(row[centre].y, plain_row[centre + shift].y, 0.05);
}

} // namespace

namespace {

/* A 4:2:0 picture of w x h in planes of its own. */
struct yuv_frame {
	uint32_t width, height;
	std::vector<uint8_t> planes[3];
	remap_engine::picture picture()
	{
		remap_engine::picture p{};
		for (int i = 0; i < 3; i++)
			p.planes[i] = {planes[i].data(), ptrdiff_t(i ? (width + 1) / 2 : width)};
		return p;
	}
};

yuv_frame frame_of(uint32_t width, uint32_t height, uint32_t seed)
{
	yuv_frame f{width, height, {}};
	for (int i = 0; i < 3; i++) {
		const size_t n = i ? size_t((width + 1) / 2) * ((height + 1) / 2) : size_t(width) * height;
		f.planes[i].resize(n);
		for (size_t k = 0; k < n; k++)
			f.planes[i][k] = uint8_t((k * 2654435761u + seed) >> 24);
	}
	return f;
}

remap_engine::plan_options options_for(const mapping_grid &g)
{
	remap_engine::plan_options o{};
	o.input_width = g.input_width;
	o.input_height = g.input_height;
	o.bits = 8;
	o.siting = remap_engine::chroma_siting::left;
	o.sampling = g.sampling;
	o.input_strides[0] = g.input_width;
	o.input_strides[1] = o.input_strides[2] = (g.input_width + 1) / 2;
	o.threads = 2;
	return o;
}

} // namespace

/* A plan given new nodes (a stabilised frame's) resamples as a plan made for them would, and
 * frames after it keep them; every sampling. */
TEST(MappingGrid, NewNodesRunWithoutANewPlan)
{
	for (const char *sampling : {"fast", "balanced", "sharp"}) {
		SCOPED_TRACE(sampling);
		const std::string settings = std::string(R"({"sampling": ")") + sampling + "\"}";
		const grid_case c = {"plan", 640, 320, "3", settings.c_str()};
		const lensfold_data r = record_for(c);
		const mapping_grid g = grid_of(r, c);
		ASSERT_EQ(g.error, 0);
		std::vector<float> plain(mapping_grid_node_floats(g)), turned(plain.size());
		fill_mapping_grid_nodes(g, plain.data(), nullptr);
		const double a = 0.05;
		const float roll[9] = {
			float(std::cos(a)), float(-std::sin(a)), 0, float(std::sin(a)), float(std::cos(a)), 0, 0, 0, 1};
		fill_mapping_grid_nodes(g, turned.data(), roll);

		yuv_frame in = frame_of(g.input_width, g.input_height, 7);
		yuv_frame reused = frame_of(g.width, g.height, 0), fresh = frame_of(g.width, g.height, 1);
		remap_engine::plan *p = remap_engine::make_grid_plan(g, plain.data(), options_for(g));
		remap_engine::plan *q = remap_engine::make_grid_plan(g, turned.data(), options_for(g));
		ASSERT_TRUE(p && q);
		remap_engine::run_plan(p, in.picture(), reused.picture());
		const std::vector<uint8_t> before = reused.planes[0];
		remap_engine::set_plan_grid(p, turned.data());
		for (int frame = 0; frame < 2; frame++) {
			remap_engine::run_plan(p, in.picture(), reused.picture());
			remap_engine::run_plan(q, in.picture(), fresh.picture());
			for (int i = 0; i < 3; i++)
				EXPECT_EQ(reused.planes[i], fresh.planes[i]) << "plane " << i << ", frame " << frame;
		}
		EXPECT_NE(before, reused.planes[0]);
		remap_engine::free_plan(p);
		remap_engine::free_plan(q);
	}
}
