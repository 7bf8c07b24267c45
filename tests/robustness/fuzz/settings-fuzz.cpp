/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Fuzz target: arbitrary stored settings and source sizes through the filter's settings, tick
 * and eye-mesh code, linked from its object files.
 *
 * Input layout: an 8-byte header, then the settings text (usually JSON, but anything goes:
 * text libobs cannot parse leaves the settings empty, as a damaged scene collection would).
 *   bytes 0-1  target base width  (little endian, modulo 16385)
 *   bytes 2-3  target base height (little endian, modulo 16385)
 *   byte  4    bits 0-1: "vformat" forced to -, "fisheye", "erp", "2D"; bits 2-3: "sformat"
 *              forced to -, "stereo", "mono", "Mono"
 *   byte  5    a double setting to overwrite (JSON cannot hold NaN or infinity), 0 = none
 *   byte  6    the value written there, from special_doubles
 *   byte  7    a field of view to overwrite with an extreme integer (low nibble: key, high
 *              nibble: value from special_ints)
 * Inputs shorter than the header are settings text alone.
 *
 * The settings go through the filter's functions as the host calls them (get_defaults, update),
 * then the tick's size rule for the fuzzed size, which is plain arithmetic and needs no libobs
 * running. Then both eye meshes are cut as the renderer cuts them, and checked: finite, inside
 * their eye and the output, texture coordinates in [0, 1], and covering each eye exactly once. */

#include "settings-fuzz.h"

#include "lensfold.h"
#include "lensfold-detail.h"
#include "lensfold-mesh.h"
#include "lensfold-settings.h"

#include <obs-module.h>
#include <util/base.h>

#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

using namespace lensfold;

namespace {

/* What update() logs is of no interest here. */
void quiet_log(int, const char *, va_list, void *) {}

[[noreturn]] void fail(const char *what, int index, double value)
{
	fprintf(stderr, "settings-fuzz: %s (index %d, value %.9g)\n", what, index, value);
	abort();
}

const char *const double_keys[] = {
	nullptr,
	"left_circle_center_x",
	"left_circle_center_y",
	"left_circle_diameter",
	"right_circle_center_x",
	"right_circle_center_y",
	"right_circle_diameter",
	"fisheye_rotation_degrees",
};

const double special_doubles[] = {
	std::numeric_limits<double>::quiet_NaN(),
	std::numeric_limits<double>::infinity(),
	-std::numeric_limits<double>::infinity(),
	std::numeric_limits<double>::max(),
	-std::numeric_limits<double>::max(),
	std::numeric_limits<double>::denorm_min(),
	-0.0,
	0.0,
	1e30,
	-1e30,
	1e10,
	3.4028235677973366e38, /* just past FLT_MAX: rounds to infinity as a float */
	-1.0,
	2.0,
	0.5,
	720.0,
};

const char *const fov_keys[] = {nullptr, "left_fov_degrees", "right_fov_degrees"};

const long long special_ints[] = {
	0,
	-1,
	-180,
	1,
	10000,
	360,
	720,
	std::numeric_limits<long long>::max(),
	std::numeric_limits<long long>::min(),
	1LL << 40,
	-(1LL << 40),
	259,
	261,
	89,
	16777217,
	-16777217,
};

const char *const vformats[] = {nullptr, "fisheye", "erp", "2D"};
const char *const sformats[] = {nullptr, "stereo", "mono", "Mono"};

uint32_t u16_at(const uint8_t *data)
{
	return static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8;
}

/* Twice the signed area of a triangle: positive for the clockwise winding the mesh uses
 * (x to the right, y downward), zero for a collapsed border. */
double twice_area(const vec3 &a, const vec3 &b, const vec3 &c)
{
	return (double(b.x) - a.x) * (double(c.y) - a.y) - (double(b.y) - a.y) * (double(c.x) - a.x);
}

/* One eye's 54 vertices lie in the eye's rectangle, wind one way and tile it exactly once. */
void check_eye(const vec3 *points, const vec2 *uvs, double x0, double eye_w, double eye_h)
{
	double area = 0.0;
	for (int i = 0; i < eye_vertex_count; i++) {
		const vec3 &p = points[i];
		if (!std::isfinite(p.x) || !std::isfinite(p.y) || p.z != 0.0f)
			fail("vertex position not finite or off the plane", i, p.x);
		if (p.x < x0 || p.x > x0 + eye_w || p.y < 0.0 || p.y > eye_h)
			fail("vertex outside its eye", i, p.x);
		const vec2 &t = uvs[i];
		if (!(t.x >= 0.0f && t.x <= 1.0f && t.y >= 0.0f && t.y <= 1.0f))
			fail("texture coordinate outside [0, 1]", i, t.x);
	}
	for (int t = 0; t < eye_vertex_count; t += 3) {
		const double a = twice_area(points[t], points[t + 1], points[t + 2]);
		if (a < 0.0)
			fail("triangle winds the wrong way", t / 3, a);
		area += a;
	}
	if (area != 2.0 * eye_w * eye_h)
		fail("eye mesh does not cover its eye exactly once", 0, area / 2.0);
}

} // namespace

bool settings_fuzz_init()
{
	base_set_log_handler(quiet_log, nullptr);
	return true;
}

void settings_fuzz_shutdown()
{
	base_set_log_handler(nullptr, nullptr);
}

void settings_fuzz_one(const uint8_t *data, size_t size)
{
	uint8_t header[8] = {};
	if (size >= sizeof(header)) {
		memcpy(header, data, sizeof(header));
		data += sizeof(header);
		size -= sizeof(header);
	}
	const uint32_t fuzzed_width = u16_at(header) % 16385;
	const uint32_t fuzzed_height = u16_at(header + 2) % 16385;

	const std::string text(reinterpret_cast<const char *>(data), size);
	obs_data_t *settings = obs_data_create_from_json(text.c_str());
	if (!settings)
		settings = obs_data_create();

	if (const char *v = vformats[header[4] & 3])
		obs_data_set_string(settings, "vformat", v);
	if (const char *s = sformats[(header[4] >> 2) & 3])
		obs_data_set_string(settings, "sformat", s);
	if (const char *key = double_keys[header[5] % std::size(double_keys)])
		obs_data_set_double(settings, key, special_doubles[header[6] % std::size(special_doubles)]);
	if (const char *key = fov_keys[(header[7] & 15) % std::size(fov_keys)])
		obs_data_set_int(settings, key, special_ints[header[7] >> 4]);

	/* As the host prepares a filter's settings, then delivers them. */
	get_defaults(settings);
	lensfold_data filter = {};
	update(&filter, settings);
	obs_data_release(settings);

	if (!(filter.detail >= 0 && filter.detail < static_cast<int32_t>(detail_levels.size())))
		fail("detail index outside the table", filter.detail, 0);

	/* The tick's rule, for a target of the fuzzed size, with the eyes as the input gives them (the
	 * bounds below are the source's). */
	int32_t base_w = 0, base_h = 0;
	layout_base_size(fuzzed_width, fuzzed_height, filter.mono, filter.input_2d, base_w, base_h, output_choice{});
	const frame_geometry g = detail_geometry(base_w, base_h, filter.detail, filter.mono, filter.input_2d);

	const int32_t out_w = g.out_width, out_h = g.out_height;
	const int32_t core_w = g.core_width, core_h = g.core_height;
	if (out_w < 0 || out_h < 0 || core_w < 0 || core_h < 0)
		fail("negative size", out_w, out_h);
	if (core_w > out_w || core_h > out_h)
		fail("core larger than the output", core_w, core_h);
	/* The output never grows beyond the source, but for the rounding up to 16; a mono fisheye
	 * or ERP eye is square, as high as the source. */
	const int32_t source_w = filter.mono && !filter.input_2d ? fuzzed_height : fuzzed_width;
	if (out_w > source_w + 15 || out_h > static_cast<int32_t>(fuzzed_height) + 15)
		fail("output larger than the source", out_w, out_h);

	/* The renderer's mesh: the left eye, and the right eye as the same lattice shifted to the
	 * middle of the output. */
	const bool second_eye = g.second_eye;
	eye_lattice lattice =
		build_eye_lattice(g.core_angle_degrees, out_w, out_h, core_w, core_h, second_eye, filter.input_2d);
	std::array<vec3, mesh_vertex_count> points;
	std::array<vec2, mesh_vertex_count> uvs;
	const int32_t written = triangulate_eye(lattice, points.data(), uvs.data());
	if (written != eye_vertex_count)
		fail("triangulate_eye wrote an unexpected count", written, 0);
	const float shift = right_eye_shift(out_w, out_h, filter.input_2d);
	for (vec2 &p : lattice.positions)
		p.x += shift;
	triangulate_eye(lattice, points.data() + written, uvs.data() + written);

	/* What is drawn lies in the output: one eye in mono and for 2D (which draws no right eye),
	 * each exactly its half of the output in stereo, whatever the frame's shape. */
	const bool side_by_side = eyes_side_by_side(second_eye, filter.input_2d);
	const double eye_w = filter.input_2d ? out_w : side_by_side ? out_w / 2.0 : out_h;
	check_eye(points.data(), uvs.data(), 0.0, eye_w, out_h);
	if (side_by_side)
		check_eye(points.data() + written, uvs.data() + written, eye_w, eye_w, out_h);
	if (eye_w > out_w)
		fail("drawn eye wider than the output", static_cast<int>(eye_w), out_w);
}
