/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Swapped lenses through the real libobs: a 16:9 frame whose right half holds the left lens's
 * picture, the two circles of different centres, sizes and fields of view, each lens seeing its own
 * dots. With "lenses_swapped" each eye must show its own lens's dots where the reference lens model
 * puts them, the left settings describing the left lens; the circles view draws the left lens's
 * (red) circle on the right half. And the circles view in mono, on the same 16:9 frame: round
 * circles. */

#include "host-fixture.h"
#include "detail.h"
#include "lens.h"
#include "scenes.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace reference;

constexpr uint32_t in_w = 1024, in_h = 576;
constexpr double dot_sigma = 3.0 * deg, dot_cut = 10.0 * deg;

/* Different dots for each lens, so that an eye drawn from the other lens shows wrong dots. */
const std::vector<dot> left_dots = {{10, 5}, {-30, 25}, {45, -20}, {-50, -30}};
const std::vector<dot> right_dots = {{-20, -10}, {30, 30}, {-5, 45}, {55, 10}};

struct lens_case {
	double cx, cy, diameter; /* in the frame, as fractions of its width and height */
	int fov;
};
/* The left lens in the right half, off-centre; the right lens in the left half, smaller, wider. */
constexpr lens_case left_lens{0.75 + 7.0 / in_w, 0.5 - 6.0 / in_h, 0.84, 184};
constexpr lens_case right_lens{0.25 - 5.0 / in_w, 0.5 + 8.0 / in_h, 0.78, 196};

fisheye_lens model(const lens_case &l)
{
	return {l.cx * in_w, l.cy * in_h, l.diameter * in_h / 2, l.fov * deg / 2, 0, projection::equidistant};
}

std::vector<uint8_t> make_input()
{
	std::vector<uint8_t> rgba(size_t(in_w) * in_h * 4, 0);
	for (uint32_t y = 0; y < in_h; y++) {
		for (uint32_t x = 0; x < in_w; x++) {
			uint8_t *px = &rgba[(size_t(y) * in_w + x) * 4];
			px[3] = 255;
			const bool left = x >= in_w / 2; /* the left lens records on the right */
			direction d;
			if (!fisheye_direction(model(left ? left_lens : right_lens), x + 0.5, y + 0.5, &d))
				continue;
			px[0] = to_byte(dots_scene(left ? left_dots : right_dots, d, dot_sigma, dot_cut));
			px[2] = 40;
		}
	}
	return rgba;
}

/* Per lens, the left one's centre half a frame width to the left of where it lies. */
std::string settings_json(const char *view)
{
	char json[1024];
	snprintf(json, sizeof(json),
		 R"({"lenses_swapped":true,"calibration_view":"%s",)"
		 R"("left_circle_center_x":%.17g,"left_circle_center_y":%.17g,"left_circle_diameter":%.17g,)"
		 R"("left_fov_degrees":%d,"right_circle_center_x":%.17g,"right_circle_center_y":%.17g,)"
		 R"("right_circle_diameter":%.17g,"right_fov_degrees":%d})",
		 view, left_lens.cx - 0.5, left_lens.cy, left_lens.diameter, left_lens.fov, right_lens.cx + 0.5,
		 right_lens.cy, right_lens.diameter, right_lens.fov);
	return json;
}

class lens_swap_test : public filtered_input_test {};

TEST_F(lens_swap_test, each_eye_shows_its_own_lens_where_the_model_puts_it)
{
	attach(in_w, in_h, settings_json("off").c_str(), make_input());
	const obs_host::image out = obs_host::render(input);
	ASSERT_EQ(out.width, in_w);
	ASSERT_EQ(out.height, in_h);
	for (int eye = 0; eye < 2; eye++) {
		const lens_case &lens = eye == 0 ? left_lens : right_lens;
		const std::vector<dot> &dots = eye == 0 ? left_dots : right_dots;
		const double x0 = eye * in_w / 2.0;
		double error = 0, worst = 0;
		int count = 0;
		for (uint32_t y = 2; y < in_h - 2; y += 3) {
			for (uint32_t x = uint32_t(x0) + 2; x < uint32_t(x0) + in_w / 2 - 2; x += 3) {
				const direction d = texture_direction((x + 0.5 - x0) / (in_w / 2.0), (y + 0.5) / in_h);
				/* Inside the field, away from its edge. */
				if (std::acos(d.z) > lens.fov * deg / 2 - 2 * deg)
					continue;
				const double e =
					std::abs(out.at(x, y)[0] - to_byte(dots_scene(dots, d, dot_sigma, dot_cut)));
				error += e, worst = std::max(worst, e), count++;
			}
		}
		ASSERT_GT(count, 1000);
		EXPECT_LT(error / count, 1.0) << "eye " << eye << ": mean difference from its lens's model";
		EXPECT_LT(worst, 24.0) << "eye " << eye;
	}
}

TEST_F(lens_swap_test, circles_view_draws_the_left_lens_red_on_the_right_half)
{
	attach(in_w, in_h, settings_json("circles").c_str(), make_input());
	const obs_host::image out = obs_host::render(input);
	ASSERT_EQ(out.width, in_w);
	int red = 0, cyan = 0;
	for (int k = 0; k < 16; k++) {
		const double a = k * 22.5 * deg + 0.1;
		for (int eye = 0; eye < 2; eye++) {
			const fisheye_lens l = model(eye == 0 ? left_lens : right_lens);
			const int x = int(l.cx + (l.radius - 0.5) * std::cos(a)),
				  y = int(l.cy - (l.radius - 0.5) * std::sin(a));
			bool tinted = false;
			for (int dy = -1; dy <= 1; dy++)
				for (int dx = -1; dx <= 1; dx++) {
					const uint8_t *p = out.at(uint32_t(x + dx), uint32_t(y + dy));
					tinted = tinted || (eye == 0 ? p[0] > 200 && p[1] < 100
								     : p[1] > 200 && p[2] > 200 && p[0] < 100);
				}
			(eye == 0 ? red : cyan) += tinted;
		}
	}
	EXPECT_GE(red, 14) << "of 16 points of the left lens's circle";
	EXPECT_GE(cyan, 14) << "of 16 points of the right lens's circle";
}

} // namespace

namespace {

/* How many of 16 points around a circle the circles view drew red (the left lens's outline), each
 * looked for within a pixel. */
int red_points_on_circle(const obs_host::image &out, double cx, double cy, double radius)
{
	int red = 0;
	for (int k = 0; k < 16; k++) {
		const double a = k * 22.5 * deg + 0.1;
		const int x = int(cx + (radius - 0.5) * std::cos(a)), y = int(cy - (radius - 0.5) * std::sin(a));
		bool tinted = false;
		for (int dy = -1; dy <= 1; dy++)
			for (int dx = -1; dx <= 1; dx++) {
				const uint8_t *p = out.at(uint32_t(x + dx), uint32_t(y + dy));
				tinted = tinted || (p[0] > 200 && p[1] < 100);
			}
		red += tinted;
	}
	return red;
}

/* In mono the circles view fits the whole 16:9 input into the square eye at the input's own shape,
 * so that a circle is drawn round where it lies in the picture. */
TEST_F(lens_swap_test, mono_circles_view_keeps_the_input_shape)
{
	attach(in_w, in_h,
	       R"({"sformat":"mono","calibration_view":"circles","left_circle_center_x":0.25,)"
	       R"("left_circle_center_y":0.5,"left_circle_diameter":0.8})",
	       make_input());
	const obs_host::image out = obs_host::render(input);
	ASSERT_EQ(out.width, in_h);
	ASSERT_EQ(out.height, in_h);
	const double scale = double(in_h) / in_w, top = (in_h - in_h * scale) / 2;
	const double cx = 0.25 * in_w * scale, cy = top + 0.5 * in_h * scale, radius = 0.4 * in_h * scale;
	EXPECT_GE(red_points_on_circle(out, cx, cy, radius), 14) << "of 16 points of a round circle";
	/* Above and below the picture nothing is drawn. */
	EXPECT_EQ(out.at(in_h / 2, 10)[3], 0);
	EXPECT_EQ(out.at(in_h / 2, in_h - 10)[3], 0);
}

/* Square eyes in stereo make a 2:1 output from the 16:9 input: the circles view fits the input
 * into it at its own shape too, centred across, and draws the circles round. */
TEST_F(lens_swap_test, square_eyes_circles_view_keeps_the_input_shape)
{
	attach(in_w, in_h,
	       R"({"calibration_view":"circles","output_size":"square","eye_height":512,)"
	       R"("left_circle_center_x":0.25,"left_circle_center_y":0.5,"left_circle_diameter":0.8})",
	       make_input());
	const obs_host::image out = obs_host::render(input);
	ASSERT_EQ(out.width, 1024u);
	ASSERT_EQ(out.height, 512u);
	const double scale = 512.0 / in_h, left = (1024 - in_w * scale) / 2;
	const double cx = left + 0.25 * in_w * scale, cy = 0.5 * in_h * scale, radius = 0.4 * in_h * scale;
	EXPECT_GE(red_points_on_circle(out, cx, cy, radius), 14) << "of 16 points of a round circle";
	/* Left and right of the picture nothing is drawn. */
	EXPECT_EQ(out.at(10, 256)[3], 0);
	EXPECT_EQ(out.at(1024 - 10, 256)[3], 0);
}

} // namespace
