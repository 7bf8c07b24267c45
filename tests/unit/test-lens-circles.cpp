/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Lens circles found on synthetic dual-fisheye frames whose circles the test draws itself: anti-
 * aliased discs of a lens-like texture on a dark surround, with the truth known in pixels. */

#include "lens-circles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <vector>

namespace {

constexpr double pi = std::numbers::pi;

struct disc {
	double cx, cy, d; /* pixels, pixel i spanning [i, i + 1]; d = 0: no circle */
};

struct scene {
	uint32_t width, height;
	disc left = {}, right = {};
	bool clip_to_half = false; /* each lens picture ends at the middle, as two sensors side by side */
	double rim_level = 1.0;    /* brightness vignetting leaves at the rim */
	bool bright_sky = false;   /* a saturated sky on the top of the rim, glowing into the surround */
	int noise = 0;             /* +- code values per channel */
	int surround = 0;          /* level of the surround, or of the whole of a uniform frame */
	bool picture_2d = false;   /* a plain picture filling the frame */
	double rim_blur = 0;       /* sigma of a Gaussian blur across the rim, pixels; 0: anti-aliased */
	uint32_t letterbox = 0;    /* black bars this tall above and below the 2D picture */
};

struct rgb {
	double r, g, b;
};

/* A texture that changes with angle and radius, like a scene seen through a fisheye. */
rgb lens_content(double rho, double theta)
{
	return {170 + 50 * std::sin(5 * theta + 6 * rho), 160 + 55 * std::cos(3 * theta - 4 * rho),
		140 + 50 * std::sin(4 * rho + theta)};
}

/* Weight of the sky sector around the top of a circle (theta = -90 degrees, row 0 at the top). */
double sky_weight(double theta)
{
	double off = std::fabs(std::remainder(theta + pi / 2, 2 * pi));
	const double half_width = pi / 6;
	return off < half_width ? std::pow(std::cos(pi / 2 * off / half_width), 2) : 0.0;
}

/* The share of the pixel at (x, y) inside the disc, from 16 x 16 samples near the rim; or a rim
 * blurred by a Gaussian, whose half level lies on the circle. */
double coverage(const disc &c, uint32_t x, uint32_t y, double blur)
{
	const double r = c.d / 2, dist = std::hypot(x + 0.5 - c.cx, y + 0.5 - c.cy) - r;
	if (blur > 0)
		return std::fabs(dist) > 8 * blur ? double(dist < 0) : 0.5 * std::erfc(dist / (blur * std::sqrt(2.0)));
	if (dist <= -0.75)
		return 1;
	if (dist >= 0.75)
		return 0;
	int inside = 0;
	for (int j = 0; j < 16; j++)
		for (int i = 0; i < 16; i++) {
			const double sx = x + (i + 0.5) / 16 - c.cx, sy = y + (j + 0.5) / 16 - c.cy;
			inside += sx * sx + sy * sy < r * r;
		}
	return inside / 256.0;
}

struct frame {
	uint32_t width, height, stride;
	std::vector<uint8_t> bytes;
};

/* The disc's pixel at (x, y) over the surround: vignetting, a sky and its glow, the rim's cover. */
rgb disc_pixel(const scene &s, const disc &c, uint32_t x, uint32_t y)
{
	const double dx = x + 0.5 - c.cx, dy = y + 0.5 - c.cy;
	const double rho = std::hypot(dx, dy) / (c.d / 2), theta = std::atan2(dy, dx);
	const double sky = s.bright_sky ? sky_weight(theta) : 0.0;
	const double glow = sky > 0 && rho > 1 ? 90 * sky * std::exp(-(rho - 1) * c.d / 8) : 0.0;
	const rgb surround{s.surround + glow, s.surround + glow, s.surround + glow};
	const double cover = coverage(c, x, y, s.rim_blur);
	if (cover == 0)
		return surround;
	const rgb in = lens_content(rho, theta);
	const double dim = 1 - (1 - s.rim_level) * rho * rho;
	const double lit = sky * std::clamp((rho - 0.5) * 4, 0.0, 1.0);
	auto mix = [&](double picture, double outside) {
		return cover * dim * (picture + (255 - picture) * lit) + (1 - cover) * outside;
	};
	return {mix(in.r, surround.r), mix(in.g, surround.g), mix(in.b, surround.b)};
}

frame render(const scene &s)
{
	/* Rows padded with lit bytes, so that a stride taken for width * 4 shows. */
	frame f{s.width, s.height, s.width * 4 + 32, {}};
	f.bytes.assign(size_t(f.stride) * s.height, 255);
	uint32_t noise_state = 12345;
	auto noise = [&]() {
		noise_state ^= noise_state << 13;
		noise_state ^= noise_state >> 17;
		noise_state ^= noise_state << 5;
		return s.noise ? int(noise_state % uint32_t(2 * s.noise + 1)) - s.noise : 0;
	};
	for (uint32_t y = 0; y < s.height; y++) {
		for (uint32_t x = 0; x < s.width; x++) {
			rgb out{double(s.surround), double(s.surround), double(s.surround)};
			const bool left_half = x < s.width / 2;
			const disc *c = left_half ? &s.left : &s.right;
			if (!s.clip_to_half && c->d == 0)
				c = left_half ? &s.right : &s.left;
			if (s.picture_2d) {
				if (y >= s.letterbox && y < s.height - s.letterbox)
					out = lens_content(double(y) / s.height, 2 * pi * x / s.width);
			} else if (c->d > 0) {
				out = disc_pixel(s, *c, x, y);
			}
			uint8_t *p = &f.bytes[size_t(y) * f.stride + size_t(x) * 4];
			const double channels[3] = {out.r, out.g, out.b};
			for (int i = 0; i < 3; i++)
				p[i] = uint8_t(std::clamp(std::lround(channels[i]) + noise(), 0L, 255L));
			p[3] = 255;
		}
	}
	return f;
}

lens_circles_found find(const frame &f)
{
	return find_lens_circles(f.bytes.data(), f.width, f.height, f.stride);
}

struct found_case {
	const char *name;
	scene s;
};

TEST(lens_circles, finds_both_circles_within_half_a_pixel)
{
	/* clang-format off */
	const found_case cases[] = {
		{"2:1 centred", {.width = 1920, .height = 960, .left = {480.3, 479.6, 930.4}, .right = {1440.2, 480.4, 931.0}}},
		{"2:1 off-centre, unequal", {.width = 1920, .height = 960, .left = {470.25, 492.7, 900.6}, .right = {1452.8, 468.1, 872.2}}},
		{"16:9 1080", {.width = 1920, .height = 1080, .left = {482.4, 540.9, 915.3}, .right = {1437.6, 536.2, 921.8}}},
		{"16:9 2160", {.width = 3840, .height = 2160, .left = {962.7, 1083.4, 1850.5}, .right = {2881.1, 1075.9, 1838.2}}},
		{"vignetted", {.width = 1920, .height = 960, .left = {476.6, 483.2, 910.8}, .right = {1445.3, 477.7, 905.1}, .rim_level = 0.3}},
		{"noise +-8", {.width = 1920, .height = 960, .left = {481.1, 478.3, 920.2}, .right = {1438.4, 482.6, 918.7}, .noise = 8, .surround = 8}},
		{"bright sky on rim", {.width = 1920, .height = 960, .left = {479.4, 484.6, 900.3}, .right = {1441.7, 482.1, 896.9}, .bright_sky = true}},
		{"soft rim", {.width = 1920, .height = 960, .left = {480.4, 480.3, 930.5}, .right = {1439.6, 479.8, 925.7}, .rim_blur = 2.5}},
		{"cut top and bottom", {.width = 2560, .height = 1080, .left = {642.3, 538.6, 1150.4}, .right = {1915.2, 545.1, 1136.8}}},
		{"cut on all sides", {.width = 1920, .height = 1080, .left = {478.6, 541.3, 1100.2}, .right = {1443.1, 537.4, 1090.6}, .clip_to_half = true}},
		{"all at once", {.width = 1920, .height = 1080, .left = {470.2, 552.9, 1030.5}, .right = {1450.6, 531.3, 1010.1}, .clip_to_half = true, .rim_level = 0.4, .bright_sky = true, .noise = 8, .surround = 6, .rim_blur = 1.5}},
	};
	/* clang-format on */
	for (const found_case &c : cases) {
		SCOPED_TRACE(c.name);
		const frame f = render(c.s);
		const lens_circles_found r = find(f);
		ASSERT_TRUE(r.found) << r.reason;
		const disc truth[2] = {c.s.left, c.s.right};
		const lens_circle got[2] = {r.left, r.right};
		double centre_error[2], diameter_error[2];
		for (int i = 0; i < 2; i++) {
			centre_error[i] = std::hypot(got[i].center_x * f.width - truth[i].cx,
						     got[i].center_y * f.height - truth[i].cy);
			diameter_error[i] = got[i].diameter * f.height - truth[i].d;
			EXPECT_LT(centre_error[i], 0.5) << "eye " << i;
			EXPECT_LT(std::fabs(diameter_error[i]), 0.5) << "eye " << i;
			EXPECT_GT(r.edge_points[i], 500) << "eye " << i;
			EXPECT_LT(r.rms_px[i], 0.5) << "eye " << i;
		}
		printf("[ circles ] %s: centre error L %.2f px R %.2f px, diameter error L %+.2f px R %+.2f px "
		       "(rms %.2f / %.2f px, %d / %d points)\n",
		       c.name, centre_error[0], centre_error[1], diameter_error[0], diameter_error[1], r.rms_px[0],
		       r.rms_px[1], r.edge_points[0], r.edge_points[1]);
	}
}

struct refused_case {
	const char *name;
	scene s;
	const char *reason; /* part of the reason given */
};

TEST(lens_circles, refuses_pictures_without_two_circles)
{
	/* clang-format off */
	const refused_case cases[] = {
		{"uniform black", {.width = 1920, .height = 960}, "uniform picture"},
		{"uniform grey", {.width = 1920, .height = 960, .surround = 128}, "uniform picture"},
		{"plain 2D picture", {.width = 1920, .height = 1080, .picture_2d = true}, "no dark surround"},
		{"letterboxed 2D picture", {.width = 1920, .height = 1080, .picture_2d = true, .letterbox = 140}, "fit no circle"},
		{"one circle, left", {.width = 1920, .height = 960, .left = {480.5, 480.5, 920}, .clip_to_half = true}, "only one lens circle: right half: no rim"},
		{"one circle across the middle", {.width = 1920, .height = 960, .left = {960, 480, 900}}, "across both halves"},
	};
	/* clang-format on */
	for (const refused_case &c : cases) {
		SCOPED_TRACE(c.name);
		const lens_circles_found r = find(render(c.s));
		EXPECT_FALSE(r.found);
		EXPECT_NE(r.reason.find(c.reason), std::string::npos) << r.reason;
		printf("[ circles ] %s: refused: %s\n", c.name, r.reason.c_str());
	}
	EXPECT_FALSE(find_lens_circles(nullptr, 1920, 960, 1920 * 4).found);
}

} // namespace
