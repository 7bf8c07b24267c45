/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Real camera frame shapes (2:1, UHD, DCI, 5.7K, 8K, odd sizes) at their detail levels, rendered
 * through the real libobs: both lenses see the same scene, symmetric about each lens axis, so
 * the output's two halves must be equal and each its own mirror image, and every dot must land
 * where the lens geometry, computed here independently of the filter, puts it.
 *
 * The frames are large, so the input is drawn and the output measured only near the dots. */

#include "host-fixture.h"
#include "detail.h"
#include "lens.h"
#include "scenes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace reference;

/* Gaussian dots in degrees, in mirror pairs (lon, -lon) and on the axis, at least 20 degrees
 * apart, so that a dot's window holds no other dot. The periphery of every level is covered. */
const std::vector<dot> dots = {{0, 0},     {25, 10},  {-25, 10},  {55, 0},  {-55, 0},  {40, -45},
			       {-40, -45}, {75, -10}, {-75, -10}, {30, 62}, {-30, 62}, {0, -75}};
constexpr double dot_sigma = 2.5 * deg;
constexpr double dot_cut = 10.0 * deg; /* each dot is 0 beyond: 4 sigma */
constexpr double measure_window = 9.0 * deg;

double dot_value(const dot &k, const direction &d)
{
	return reference::dot_value(k, d, dot_sigma, dot_cut);
}

double scene(const direction &d)
{
	return dots_scene(dots, d, dot_sigma, dot_cut);
}

constexpr uint8_t inside_blue = 40;

struct shape_case {
	const char *name;
	uint32_t width, height;
	const char *detail;
	const char *sampling = "balanced"; /* Fast and Sharp read the lens model from the remap */
};

/* Each lens circle is round, centred in its half and as large as fits: a diameter of the frame's
 * height, or of the half's width where that is narrower (UHD, DCI). */
double circle_diameter(const shape_case &c)
{
	return std::min(1.0, c.width / 2.0 / c.height);
}

fisheye_lens lens_of(const shape_case &c, int eye)
{
	return {c.width * (eye == 0 ? 0.25 : 0.75), c.height * 0.5, 0.5 * circle_diameter(c) * c.height};
}

/* The dual-fisheye picture: both lenses the same scene in red, a blue marker inside each circle,
 * opaque black elsewhere. Only the dots' neighbourhoods need the lens model. */
std::vector<uint8_t> make_input(const shape_case &c)
{
	const uint32_t w = c.width, h = c.height;
	std::vector<uint8_t> rgba(size_t(w) * h * 4, 0);
	for (size_t i = 3; i < rgba.size(); i += 4)
		rgba[i] = 255;
	for (int eye = 0; eye < 2; eye++) {
		const fisheye_lens l = lens_of(c, eye);
		const uint32_t x_lo = eye == 0 ? 0 : w / 2, x_hi = eye == 0 ? w / 2 : w;
		for (uint32_t y = 0; y < h; y++) {
			for (uint32_t x = x_lo; x < x_hi; x++) {
				if (std::hypot((x + 0.5 - l.cx) / l.radius, (y + 0.5 - l.cy) / l.radius) <= 1.0)
					rgba[(size_t(y) * w + x) * 4 + 2] = inside_blue;
			}
		}
		for (const dot &k : dots) {
			double dx, dy;
			fisheye_point(l, from_lon_lat(k.lon * deg, k.lat * deg), &dx, &dy);
			/* The window's radius in the picture: radially radius / 90 degrees per degree, at
			 * most 1.5 times that tangentially below 85 degrees off the axis. */
			const double reach = 1.5 * l.radius * dot_cut / (pi / 2) + 3.0;
			const int y0 = std::max(0, int(dy - reach)), y1 = std::min(int(h), int(dy + reach) + 1);
			const int x0 = std::max(0, int(dx - reach)), x1 = std::min(int(w), int(dx + reach) + 1);
			for (int y = y0; y < y1; y++) {
				for (int x = x0; x < x1; x++) {
					direction d;
					if (!fisheye_direction(l, x + 0.5, y + 0.5, &d))
						continue;
					uint8_t &red = rgba[(size_t(y) * w + size_t(x)) * 4];
					red = std::max(red, to_byte(dot_value(k, d)));
				}
			}
		}
	}
	return rgba;
}

struct frame_model {
	int out_width, out_height;
	eye eyes[2];
};

/* In stereo each eye is its half of the output: the left [0, W/2), the right [W/2, W). */
frame_model model_of(const shape_case &c)
{
	const layout l = level_layout(std::stoi(c.detail) - 1, int(c.width), int(c.height));
	return {l.out_width, l.out_height, {l.stereo_eye(0), l.stereo_eye(1)}};
}

struct centroid {
	double x = 0, y = 0;
	bool found = false;
};

struct dot_result {
	centroid actual, predicted;
};

/* Centroid of dot k in one eye, over the output pixels whose direction lies within the
 * measuring window of the dot: as rendered (the red channel) and as the model predicts. */
dot_result measure(const obs_host::image &out, const eye &e, const dot &k)
{
	const direction target = from_lon_lat(k.lon * deg, k.lat * deg);
	const double lat_hi = std::min(90.0 * deg, k.lat * deg + measure_window);
	const double lat_lo = std::max(-90.0 * deg, k.lat * deg - measure_window);
	const double widest = std::max(std::abs(lat_hi), std::abs(lat_lo));
	const double dlon = widest + measure_window < 89.0 * deg
				    ? std::asin(std::sin(measure_window) / std::cos(widest)) + 1.0 * deg
				    : pi;
	const double lon_lo = std::max(-pi / 2, k.lon * deg - dlon), lon_hi = std::min(pi / 2, k.lon * deg + dlon);

	const double x_end = e.x0 + e.x.length, y_end = e.y.length;
	const int x0 =
		std::max(int(std::floor(e.x0 + e.x.position(lon_lo / pi + 0.5))) - 1, int(std::ceil(e.x0 - 0.5)));
	const int x1 =
		std::min(int(std::ceil(e.x0 + e.x.position(lon_hi / pi + 0.5))) + 1, int(std::ceil(x_end - 0.5)));
	const int y0 = std::max(int(std::floor(e.y.position(0.5 - lat_hi / pi))) - 1, 0);
	const int y1 = std::min(int(std::ceil(e.y.position(0.5 - lat_lo / pi))) + 1, int(y_end));

	dot_result r;
	double wa = 0, xa = 0, ya = 0, wp = 0, xp = 0, yp = 0;
	for (int y = y0; y < y1; y++) {
		for (int x = x0; x < x1; x++) {
			const direction d = e.at(x + 0.5 - e.x0, y + 0.5);
			if (angle_between(d, target) > measure_window)
				continue;
			const double actual = out.at(uint32_t(x), uint32_t(y))[0] / 255.0;
			const double predicted = dot_value(k, d);
			wa += actual, xa += actual * (x + 0.5), ya += actual * (y + 0.5);
			wp += predicted, xp += predicted * (x + 0.5), yp += predicted * (y + 0.5);
		}
	}
	if (wa > 0)
		r.actual = {xa / wa, ya / wa, true};
	if (wp > 0)
		r.predicted = {xp / wp, yp / wp, true};
	return r;
}

std::string settings_json(const shape_case &c)
{
	char json[512];
	const double d = circle_diameter(c);
	snprintf(json, sizeof(json),
		 R"({"vformat":"fisheye","sformat":"stereo","detail":"%s","sampling":"%s",)"
		 R"("left_circle_center_x":0.25,"left_circle_center_y":0.5,"left_circle_diameter":%.17g,)"
		 R"("right_circle_center_x":0.75,"right_circle_center_y":0.5,"right_circle_diameter":%.17g})",
		 c.detail, c.sampling, d, d);
	return json;
}

void PrintTo(const shape_case &c, std::ostream *os)
{
	*os << c.name;
}

class frame_shapes : public filtered_input_test, public ::testing::WithParamInterface<shape_case> {};

TEST_P(frame_shapes, eyes_fill_their_halves_with_the_lens_geometry)
{
	const shape_case &c = GetParam();
	const frame_model f = model_of(c);
	attach(c.width, c.height, settings_json(c).c_str(), make_input(c));
	const obs_host::image out = obs_host::render(input);
	ASSERT_EQ(out.width, uint32_t(f.out_width));
	ASSERT_EQ(out.height, uint32_t(f.out_height));

	/* Both eyes whole: every output pixel drawn, opaque. */
	size_t undrawn = 0;
	for (size_t i = 3; i < out.rgba.size(); i += 4)
		undrawn += out.rgba[i] != 255;
	EXPECT_EQ(undrawn, 0u) << "output pixels left transparent";

	/* Every dot where the geometry puts it, in both eyes. */
	double sum = 0, worst = 0;
	int count = 0;
	std::vector<dot_result> results[2];
	for (int e = 0; e < 2; e++) {
		for (const dot &k : dots) {
			const dot_result r = measure(out, f.eyes[e], k);
			results[e].push_back(r);
			ASSERT_TRUE(r.predicted.found);
			ASSERT_TRUE(r.actual.found) << "eye " << e << " lacks the dot at " << k.lon << ", " << k.lat;
			const double err = std::hypot(r.actual.x - r.predicted.x, r.actual.y - r.predicted.y);
			EXPECT_LT(err, 0.05) << "eye " << e << " dot (" << k.lon << ", " << k.lat << ")";
			sum += err, worst = std::max(worst, err), count++;
		}
	}
	EXPECT_LT(sum / count, 0.02);

	/* The right eye is the left one moved by half the output, and each is its own mirror image
	 * (where its borders are equal: an odd border pixel sits on the far side). */
	const double half = f.out_width / 2.0;
	double halves_worst = 0, mirror_worst = 0;
	const eye &left = f.eyes[0];
	for (size_t i = 0; i < dots.size(); i++) {
		const centroid &a = results[0][i].actual, &b = results[1][i].actual;
		halves_worst = std::max({halves_worst, std::abs(b.x - a.x - half), std::abs(b.y - a.y)});
		size_t twin = 0;
		while (!(dots[twin].lon == -dots[i].lon && dots[twin].lat == dots[i].lat))
			twin++;
		const centroid &m = results[0][twin].actual;
		mirror_worst = std::max({mirror_worst, std::abs(a.x + m.x - half), std::abs(a.y - m.y)});
	}
	EXPECT_LT(halves_worst, 0.05) << "the halves differ";
	if (left.symmetric()) {
		EXPECT_LT(mirror_worst, 0.05) << "an eye is not its own mirror image";
	}

	/* Pixel for pixel where the grids allow: even widths in and out shift the right lens's
	 * picture by whole texels and the right eye by whole pixels. */
	int halves_max = -1, mirror_max = -1;
	if (c.width % 2 == 0 && f.out_width % 2 == 0) {
		const uint32_t h = uint32_t(f.out_width / 2);
		halves_max = mirror_max = 0;
		for (uint32_t y = 0; y < out.height; y++) {
			for (uint32_t x = 0; x < h; x++) {
				for (int ch = 0; ch < 4; ch++) {
					const int v = out.at(x, y)[ch];
					halves_max = std::max(halves_max, std::abs(out.at(x + h, y)[ch] - v));
					mirror_max = std::max(mirror_max, std::abs(out.at(h - 1 - x, y)[ch] - v));
				}
			}
		}
		EXPECT_LE(halves_max, 2) << "the halves differ";
		if (left.symmetric()) {
			EXPECT_LE(mirror_max, 2) << "an eye is not its own mirror image";
		}
	}

	printf("[ shape    ] %s at \"%s\": %d x %d, eyes %.1f wide, core %.1f x %.0f, borders %.0f/%.0f x %.0f/%.0f; "
	       "dot error mean %.4f px, worst %.4f px; halves %.4f px (pixels %d), mirror %.4f px (pixels %d)\n",
	       c.name, c.detail, f.out_width, f.out_height, half, left.x.core, left.y.core, left.x.border,
	       left.x.far_border(), left.y.border, left.y.far_border(), sum / count, worst, halves_worst, halves_max,
	       mirror_worst, mirror_max);
}

/* clang-format off */
const shape_case shape_cases[] = {
	{"2to1_3840x1920_d1", 3840, 1920, "1"}, {"2to1_3840x1920_d2", 3840, 1920, "2"},
	{"2to1_3840x1920_d3", 3840, 1920, "3"}, {"2to1_3840x1920_d4", 3840, 1920, "4"},
	{"2to1_3840x1920_d5", 3840, 1920, "5"}, {"2to1_3840x1920_d6", 3840, 1920, "6"},
	{"2to1_1920x960_d1", 1920, 960, "1"},   {"2to1_1920x960_d2", 1920, 960, "2"},
	{"2to1_1920x960_d3", 1920, 960, "3"},   {"2to1_1920x960_d4", 1920, 960, "4"},
	{"2to1_1920x960_d5", 1920, 960, "5"},   {"2to1_1920x960_d6", 1920, 960, "6"},
	{"5k7_5760x2880_d2", 5760, 2880, "2"},
	{"uhd_3840x2160_d1", 3840, 2160, "1"},  {"uhd_3840x2160_d4", 3840, 2160, "4"},
	{"dci4k_4096x2160_d1", 4096, 2160, "1"},
	{"uhd_3840x2160_d4_fast", 3840, 2160, "4", "fast"}, {"dci4k_4096x2160_d1_sharp", 4096, 2160, "1", "sharp"},
	{"2to1_1920x960_d2_sharp", 1920, 960, "2", "sharp"},
	{"dci8k_8192x4320_d1", 8192, 4320, "1"},
	{"odd_1001x501_d1", 1001, 501, "1"},    {"odd_1001x501_d2", 1001, 501, "2"},
};
/* clang-format on */

INSTANTIATE_TEST_SUITE_P(cases, frame_shapes, ::testing::ValuesIn(shape_cases),
			 [](const auto &info) { return std::string(info.param.name); });

} // namespace
