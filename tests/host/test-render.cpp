/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Pixels: synthetic inputs whose content is known per direction are unwarped by the filter in
 * the real libobs, read back from the GPU and compared with what the lens geometry predicts.
 * The prediction is computed here, in double precision, from the lens model and the meaning of
 * the detail levels, without calling the filter's code. */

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

/* A scene of Gaussian dots, given by longitude and latitude in degrees. */
constexpr double dot_sigma = 2.5 * deg;
constexpr double dot_window = 8.0 * deg;

const std::vector<dot> left_dots = {{0, 0}, {-40, 20}, {35, -30}, {-60, -50}, {65, 55}, {15, 72}, {-80, 5}};
const std::vector<dot> right_dots = {{0, 10}, {-30, -25}, {50, 30}, {-70, 40}, {40, -65}, {78, -5}};

/* Uncut: every dot reaches everywhere, as faint as it gets. */
double scene(const std::vector<dot> &dots, const direction &d)
{
	return dots_scene(dots, d, dot_sigma, pi);
}

/* Marks "inside a lens picture" in blue, so black outside the lens circle can be told apart. */
constexpr uint8_t inside_blue = 40;

struct lens {
	double center_x = 0.25, center_y = 0.5, diameter = 1.0; /* normalised to the input frame */
	double fov_degrees = 180.0;
};

enum class format { fisheye, erp, flat };

struct render_case {
	const char *name;
	format input;
	bool mono;
	const char *detail;
	lens left, right;
	double rotation_degrees;
	uint32_t width, height; /* input size */
};

lens right_default()
{
	lens l;
	l.center_x = 0.75;
	return l;
}

std::string settings_json(const render_case &c)
{
	char json[1024];
	const char *vformat = c.input == format::fisheye ? "fisheye" : c.input == format::erp ? "erp" : "2D";
	snprintf(json, sizeof(json),
		 R"({"vformat":"%s","sformat":"%s","detail":"%s","fisheye_rotation_degrees":%.17g,)"
		 R"("left_circle_center_x":%.17g,"left_circle_center_y":%.17g,"left_circle_diameter":%.17g,)"
		 R"("right_circle_center_x":%.17g,"right_circle_center_y":%.17g,"right_circle_diameter":%.17g,)"
		 R"("left_fov_degrees":%d,"right_fov_degrees":%d})",
		 vformat, c.mono ? "mono" : "stereo", c.detail, c.rotation_degrees, c.left.center_x, c.left.center_y,
		 c.left.diameter, c.right.center_x, c.right.center_y, c.right.diameter, int(c.left.fov_degrees),
		 int(c.right.fov_degrees));
	return json;
}

/* A lens circle's radius in input pixels: its diameter is a fraction of the frame's height, on
 * both axes, so it is round whatever the frame's shape. */
double circle_radius(const lens &l, uint32_t h)
{
	return 0.5 * l.diameter * h;
}

/* The lens's half of the input: the one holding its centre. What lies beyond belongs to the
 * other lens, or to no picture. */
bool in_own_half(const lens &l, uint32_t w, double x)
{
	const bool right = l.center_x >= 0.5;
	return right ? x >= w / 2.0 : x < w / 2.0;
}

/* How far input point (x, y) lies beyond the lens's half and the frame, in pixels: negative
 * inside. */
double beyond_own_half(const lens &l, uint32_t w, uint32_t h, double x, double y)
{
	const double lo = l.center_x < 0.5 ? 0.0 : w / 2.0;
	return std::max({lo - x, x - (lo + w / 2.0), -y, y - h});
}

/* The lens's picture in the input: the equidistant model at its field of view, turned by the
 * input's rotation. */
fisheye_lens input_lens(const lens &l, double rotation, uint32_t w, uint32_t h)
{
	return {l.center_x * w, l.center_y * h, circle_radius(l, h), l.fov_degrees * deg / 2.0, rotation};
}

/* The direction a fisheye input pixel sees; false outside the circle and outside the lens's
 * half of the frame, which a camera's picture of that lens does not reach. */
bool fisheye_pixel_direction(const lens &l, double rotation, uint32_t w, uint32_t h, uint32_t x, uint32_t y,
			     direction *d)
{
	return in_own_half(l, w, x + 0.5) && fisheye_direction(input_lens(l, rotation, w, h), x + 0.5, y + 0.5, d);
}

/* How far beyond the lens's half of the input the model puts direction d, in input pixels. */
double beyond_own_half(const render_case &c, const lens &l, const direction &d)
{
	double x, y;
	fisheye_point(input_lens(l, c.rotation_degrees * deg, c.width, c.height), d, &x, &y);
	return beyond_own_half(l, c.width, c.height, x, y);
}

/* Left scene in red, right scene in green: a swapped or misplaced eye shows. */
std::vector<uint8_t> make_input(const render_case &c)
{
	const uint32_t w = c.width, h = c.height;
	std::vector<uint8_t> rgba(size_t(w) * h * 4, 0);
	const double rotation = c.rotation_degrees * deg;
	for (uint32_t y = 0; y < h; y++) {
		for (uint32_t x = 0; x < w; x++) {
			uint8_t *p = &rgba[(size_t(y) * w + x) * 4];
			p[3] = 255;
			direction d;
			if (c.input == format::fisheye) {
				if (fisheye_pixel_direction(c.left, rotation, w, h, x, y, &d)) {
					p[0] = to_byte(scene(left_dots, d));
					p[2] = inside_blue;
				} else if (fisheye_pixel_direction(c.right, rotation, w, h, x, y, &d)) {
					p[1] = to_byte(scene(right_dots, d));
					p[2] = inside_blue;
				}
			} else if (c.input == format::erp) {
				const bool right = x >= w / 2;
				const double u = (x - (right ? w / 2 : 0) + 0.5) / (w / 2.0);
				d = texture_direction(u, (y + 0.5) / h);
				p[right ? 1 : 0] = to_byte(scene(right ? right_dots : left_dots, d));
				p[2] = inside_blue;
			} else {
				/* 2D: the dots laid out as if the whole frame spanned 180 x 180 degrees. */
				d = texture_direction((x + 0.5) / w, (y + 0.5) / h);
				p[0] = to_byte(scene(left_dots, d));
				p[2] = inside_blue;
			}
		}
	}
	return rgba;
}

/* The layout a detail level gives this input: a mono fisheye or ERP input's base is square. */
layout expected_layout(const render_case &c)
{
	const int level = std::stoi(c.detail) - 1;
	int bw = int(c.width), bh = int(c.height);
	if (c.mono && c.input != format::flat)
		bw = bh;
	return level_layout(level, bw, bh);
}

/* Pixel centres of an eye from its start on, up to but not including its far edge. */
int first_x(const eye &e)
{
	return int(std::ceil(e.x0 - 0.5));
}
int end_x(const eye &e)
{
	return int(std::ceil(e.x0 + e.x.length - 0.5));
}

/* In stereo each fisheye or ERP eye is its half of the output, however the frame is shaped; a
 * mono eye is square and a 2D one the whole output. */
std::vector<eye> eyes(const render_case &c, const layout &l)
{
	const bool flat = c.input == format::flat;
	if (c.mono || flat) {
		return {{0.0,
			 make_axis(flat ? l.out_width : l.out_height, flat ? l.core_width : l.core_height,
				   l.core_fraction),
			 make_axis(l.out_height, l.core_height, l.core_fraction)}};
	}
	return {l.stereo_eye(0), l.stereo_eye(1)};
}

/* Direction an output pixel centre shows. */
direction pixel_direction(const eye &e, int px, int py)
{
	return e.at(px + 0.5 - e.x0, py + 0.5);
}

struct dot_error {
	double worst = 0.0, sum = 0.0;
	int count = 0;
};

class unwarp_test : public filtered_input_test {
protected:
	obs_host::image unwarp(const render_case &c)
	{
		input = obs_host::create_input("input", c.width, c.height);
		obs_host::set_input_picture(input, c.width, c.height, make_input(c));
		filter = obs_host::add_filter(input, settings_json(c).c_str());
		EXPECT_TRUE(obs_host::wait_ticks(3));
		return obs_host::render(input);
	}
};

class render_pixels : public unwarp_test, public ::testing::WithParamInterface<render_case> {};

/* Centroids of every dot, rendered against predicted, over the pixels within the dot's window. */
TEST_P(render_pixels, dots_land_where_the_geometry_predicts)
{
	const render_case &c = GetParam();
	const layout l = expected_layout(c);
	const obs_host::image out = unwarp(c);
	ASSERT_EQ(out.width, uint32_t(l.out_width));
	ASSERT_EQ(out.height, uint32_t(l.out_height));

	const std::vector<eye> geometry = eyes(c, l);
	dot_error error;
	for (size_t e = 0; e < geometry.size(); e++) {
		const eye &g = geometry[e];
		const std::vector<dot> &dots = e == 0 ? left_dots : right_dots;
		const int channel = c.input == format::flat ? 0 : int(e);
		const lens &ln = e == 0 ? c.left : c.right;
		for (const dot &k : dots) {
			const direction target = from_lon_lat(k.lon * deg, k.lat * deg);
			/* A dot cut by the lens circle's edge, or by its half of the frame, has no
			 * meaningful centroid. */
			if (c.input == format::fisheye && std::acos(target.z) + dot_window > ln.fov_degrees * deg / 2)
				continue;
			double wa = 0, xa = 0, ya = 0, wp = 0, xp = 0, yp = 0;
			bool cut = false;
			for (int y = 0; y < int(g.y.length); y++) {
				for (int x = first_x(g); x < end_x(g); x++) {
					const direction d = pixel_direction(g, x, y);
					if (angle_between(d, target) > dot_window)
						continue;
					if (c.input == format::fisheye)
						cut = cut || beyond_own_half(c, ln, d) > -1.5;
					const double actual = out.at(x, y)[channel] / 255.0;
					const double predicted = scene(dots, d);
					wa += actual, xa += actual * x, ya += actual * y;
					wp += predicted, xp += predicted * x, yp += predicted * y;
				}
			}
			if (cut)
				continue;
			ASSERT_GT(wp, 0.0);
			ASSERT_GT(wa, 0.0) << "dot at " << k.lon << ", " << k.lat << " missing from eye " << e;
			const double dx = xa / wa - xp / wp, dy = ya / wa - yp / wp;
			const double err = std::hypot(dx, dy);
			EXPECT_LT(err, 0.25) << "eye " << e << " dot (" << k.lon << ", " << k.lat << "): off by (" << dx
					     << ", " << dy << ") px";
			error.worst = std::max(error.worst, err);
			error.sum += err;
			error.count++;
		}
	}
	printf("[ geometry ] %s: dot centroid error mean %.4f px, worst %.4f px over %d dots\n", c.name,
	       error.sum / error.count, error.worst, error.count);
	RecordProperty("worst_centroid_error_px", std::to_string(error.worst));
}

/* Every pixel against the predicted picture: the right content in the right eye, black and
 * opaque outside the lens circle, no spill between eyes. */
TEST_P(render_pixels, picture_matches_prediction)
{
	const render_case &c = GetParam();
	const layout l = expected_layout(c);
	const obs_host::image out = unwarp(c);
	ASSERT_EQ(out.width, uint32_t(l.out_width));

	const std::vector<eye> geometry = eyes(c, l);
	const double pixel_angle = pi / l.out_height; /* at least one output pixel's angle */
	double abs_sum = 0, abs_max = 0;
	int compared = 0, wrong_outside = 0, wrong_inside = 0, spill = 0;
	for (size_t e = 0; e < geometry.size(); e++) {
		const eye &g = geometry[e];
		const lens &ln = e == 0 ? c.left : c.right;
		const std::vector<dot> &dots = e == 0 ? left_dots : right_dots;
		const int channel = c.input == format::flat ? 0 : int(e);
		const int other = 1 - channel;
		for (int y = 0; y < int(g.y.length); y++) {
			for (int x = first_x(g); x < end_x(g); x++) {
				const uint8_t *p = out.at(x, y);
				const direction d = pixel_direction(g, x, y);
				const double theta = std::acos(std::clamp(d.z, -1.0, 1.0));
				const double half_fov = ln.fov_degrees * deg / 2;
				/* Beyond the lens's half of the input, in input pixels; an output pixel spans
				 * about one input pixel or more. */
				const double beyond = c.input == format::fisheye ? beyond_own_half(c, ln, d) : -1e9;
				if (c.input == format::fisheye &&
				    (theta > half_fov + 1.5 * pixel_angle || beyond > 3)) {
					wrong_outside += !(p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 255);
					continue;
				}
				if (c.input == format::fisheye && (theta > half_fov - 1.5 * pixel_angle || beyond > -3))
					continue; /* the smoothed edges */
				wrong_inside += std::abs(p[2] - inside_blue) > 2 || p[3] != 255;
				spill += p[other] > 2;
				const double diff = std::abs(p[channel] / 255.0 - scene(dots, d));
				abs_sum += diff;
				abs_max = std::max(abs_max, diff);
				compared++;
			}
		}
	}
	ASSERT_GT(compared, 0);
	const double mean_abs = abs_sum / compared;
	printf("[ picture  ] %s: |error| mean %.5f, worst %.4f (of full scale) over %d pixels\n", c.name, mean_abs,
	       abs_max, compared);
	EXPECT_EQ(wrong_outside, 0) << "pixels outside the lens circle or its half not opaque black";
	EXPECT_EQ(wrong_inside, 0) << "pixels inside the lens picture without its marker or opacity";
	EXPECT_EQ(spill, 0) << "pixels showing the other eye's content";
	EXPECT_LT(mean_abs, 0.002);
	EXPECT_LT(abs_max, 0.1);
}

/* At detail "1" an ERP or 2D eye maps texel centres onto pixel centres: an exact copy. */
struct copy_case {
	const char *name;
	format input;
	bool mono;
	uint32_t copied_width; /* of the input, from its left edge */
};

void PrintTo(const copy_case &c, std::ostream *os)
{
	*os << c.name;
}

class exact_copy : public unwarp_test, public ::testing::WithParamInterface<copy_case> {};

TEST_P(exact_copy, output_is_the_input_byte_for_byte)
{
	const copy_case &cc = GetParam();
	render_case c = {cc.name, cc.input, cc.mono, "1", lens{}, right_default(), 0.0, 512, 256};
	const std::vector<uint8_t> picture = make_input(c);
	const obs_host::image out = unwarp(c);
	ASSERT_EQ(out.width, cc.copied_width);
	ASSERT_EQ(out.height, c.height);
	int differing = 0;
	for (uint32_t y = 0; y < out.height; y++)
		for (uint32_t x = 0; x < out.width; x++)
			for (int k = 0; k < 4; k++)
				differing += out.at(x, y)[k] != picture[(size_t(y) * c.width + x) * 4 + k];
	EXPECT_EQ(differing, 0);
}

/* Stereo 2D input: plain video has no second eye, so nothing overdraws the one eye. */
INSTANTIATE_TEST_SUITE_P(cases, exact_copy,
			 ::testing::Values(copy_case{"erp_stereo", format::erp, false, 512},
					   copy_case{"erp_mono_left_half", format::erp, true, 256},
					   copy_case{"flat_mono", format::flat, true, 512},
					   copy_case{"flat_stereo", format::flat, false, 512}),
			 [](const auto &info) { return std::string(info.param.name); });

lens at(double cx, double cy, double d, double fov)
{
	lens l;
	l.center_x = cx, l.center_y = cy, l.diameter = d, l.fov_degrees = fov;
	return l;
}

/* clang-format off */
const render_case render_cases[] = {
	{"fisheye_stereo_d1", format::fisheye, false, "1", lens{}, right_default(), 0.0, 512, 256},
	{"fisheye_stereo_d2", format::fisheye, false, "2", lens{}, right_default(), 0.0, 512, 256},
	{"fisheye_stereo_d5", format::fisheye, false, "5", lens{}, right_default(), 0.0, 512, 256},
	{"fisheye_mono_d1", format::fisheye, true, "1", lens{}, right_default(), 0.0, 512, 256},
	{"fisheye_mono_d3", format::fisheye, true, "3", lens{}, right_default(), 0.0, 512, 256},
	{"fisheye_rotated_30", format::fisheye, false, "1", lens{}, right_default(), 30.0, 512, 256},
	{"fisheye_rotated_minus_100_d2", format::fisheye, false, "2", lens{}, right_default(), -100.0, 512, 256},
	{"fisheye_fov_200", format::fisheye, false, "1", at(0.25, 0.5, 1.0, 200), at(0.75, 0.5, 1.0, 200), 0.0, 512, 256},
	{"fisheye_fov_160_masked", format::fisheye, false, "1", at(0.25, 0.5, 1.0, 160), at(0.75, 0.5, 1.0, 170), 0.0, 512, 256},
	{"fisheye_off_centre", format::fisheye, false, "1", at(0.26, 0.47, 0.9, 190), at(0.74, 0.53, 0.86, 185), 0.0, 512, 256},
	{"erp_stereo_d1", format::erp, false, "1", lens{}, right_default(), 0.0, 512, 256},
	{"erp_stereo_d4", format::erp, false, "4", lens{}, right_default(), 0.0, 512, 256},
	{"erp_mono_d6", format::erp, true, "6", lens{}, right_default(), 0.0, 512, 256},
	{"flat_mono_d1", format::flat, true, "1", lens{}, right_default(), 0.0, 384, 256},
	{"flat_stereo_d2", format::flat, false, "2", lens{}, right_default(), 0.0, 384, 256},
	/* Round circles in frames that are not twice as wide as high. 0.9 of 1080 lines is wider than
	 * a 960-pixel half: each circle is cut at the middle and at the frame's edge. */
	{"fisheye_16x9_round", format::fisheye, false, "1", at(0.25, 0.5, 0.9, 180), at(0.75, 0.5, 0.9, 180), 0.0, 1920, 1080},
	{"fisheye_16x9_round_d4", format::fisheye, false, "4", at(0.25, 0.5, 0.88, 180), at(0.75, 0.5, 0.88, 180), 0.0, 1280, 720},
	{"fisheye_16x9_off_centre", format::fisheye, false, "1", at(0.26, 0.47, 0.84, 190), at(0.73, 0.53, 0.8, 185), 0.0, 1280, 720},
	{"fisheye_16x9_rotated_d6", format::fisheye, false, "6", at(0.25, 0.5, 0.88, 180), at(0.75, 0.5, 0.88, 180), 20.0, 1280, 720},
	{"fisheye_17x9_mono_d2", format::fisheye, true, "2", at(0.25, 0.5, 0.94, 180), at(0.75, 0.5, 0.94, 180), 0.0, 1024, 540},
	{"erp_16x9_d3", format::erp, false, "3", lens{}, right_default(), 0.0, 1280, 720},
	/* Where the model reaches beyond a lens's half of the frame: black, never the other lens's
	 * picture nor the frame's edge smeared. A camera that records the left lens on the right. */
	{"fisheye_swapped_halves", format::fisheye, false, "2", at(0.75, 0.5, 1.0, 180), at(0.25, 0.5, 1.0, 180), 0.0, 512, 256},
	{"fisheye_centre_near_middle", format::fisheye, false, "1", at(0.45, 0.5, 0.8, 180), at(0.75, 0.5, 1.0, 200), 0.0, 512, 256},
	{"fisheye_cut_by_frame_edge", format::fisheye, false, "1", at(0.25, 0.38, 1.0, 180), at(0.75, 0.62, 1.1, 180), 0.0, 512, 256},
};
/* clang-format on */

void PrintTo(const render_case &c, std::ostream *os)
{
	*os << c.name;
}

INSTANTIATE_TEST_SUITE_P(cases, render_pixels, ::testing::ValuesIn(render_cases),
			 [](const auto &info) { return std::string(info.param.name); });

} // namespace
