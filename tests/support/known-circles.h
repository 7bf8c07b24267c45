/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* Dual-fisheye pictures whose lens circles the tests draw themselves, for the detection button:
 * round discs on black, textured so that their rims are not uniform, with the truth known in
 * pixels; and the check that the detection set the six circle settings to it. */

#include "obs-host.h"

#include <gtest/gtest.h>
#include <obs.hpp>

#include <cmath>
#include <cstdint>
#include <string>

namespace known_circles {

/* Centre and radius in pixels, pixel i spanning [i, i + 1]. */
struct known_circle {
	double cx, cy, r;
};

/* The circle that pixel column x of a w-wide frame belongs to: the left one in the left half. */
inline const known_circle &circle_at(const known_circle (&circles)[2], uint32_t w, uint32_t x)
{
	return circles[x < w / 2 ? 0 : 1];
}

/* Coverage of the pixel by the disc, from 4 x 4 samples: an anti-aliased rim. */
inline double coverage(const known_circle &c, uint32_t x, uint32_t y)
{
	int inside = 0;
	for (int j = 0; j < 4; j++)
		for (int i = 0; i < 4; i++)
			inside += std::hypot(x + (i + 0.5) / 4 - c.cx, y + (j + 0.5) / 4 - c.cy) <= c.r;
	return inside / 16.0;
}

/* The lens picture's texture inside the disc, an sRGB value between 0.05 and 0.85. */
inline double shade(const known_circle &c, uint32_t x, uint32_t y)
{
	const double a = std::atan2(y - c.cy, x - c.cx);
	return 0.45 + 0.25 * std::sin(6 * a) + 0.15 * std::cos(0.05 * (x + y));
}

/* Waits for a log line that starts with prefix; returns it, or "" after about five seconds. */
inline std::string wait_for_log(const std::string &prefix)
{
	for (int i = 0; i < 100; i++) {
		for (const std::string &line : obs_host::log_lines())
			if (line.rfind(prefix, 0) == 0)
				return line;
		obs_host::wait_ticks(12);
	}
	return "";
}

/* The filter's six circle settings are the drawn circles, within half a pixel. */
inline void expect_circles_set(obs_source_t *filter, const known_circle (&truth)[2], uint32_t w, uint32_t h)
{
	OBSDataAutoRelease settings = obs_source_get_settings(filter);
	const char *sides[2] = {"left", "right"};
	for (int e = 0; e < 2; e++) {
		SCOPED_TRACE(sides[e]);
		auto get = [&](const char *what) {
			return obs_data_get_double(settings, (std::string(sides[e]) + "_circle_" + what).c_str());
		};
		EXPECT_NEAR(get("center_x") * w, truth[e].cx, 0.5);
		EXPECT_NEAR(get("center_y") * h, truth[e].cy, 0.5);
		EXPECT_NEAR(get("diameter") * h, 2 * truth[e].r, 0.5);
	}
}

} // namespace known_circles
