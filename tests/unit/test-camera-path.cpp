/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The stabilisation's smooth path: a pan kept to the clip's ends, shake removed, the correction
 * bounded by the margin without jumps, the horizon held, and quaternions of either sign alike. */

#include "camera-path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

using lensfold::quat;

constexpr double pi = 3.14159265358979323846;
constexpr double deg = pi / 180;
constexpr double rate = 30;

quat about(double x, double y, double z, double degrees)
{
	const double v[3] = {x * degrees * deg, y * degrees * deg, z * degrees * deg};
	return lensfold::quat_exp(v);
}

/* Yaw about y, then pitch about x, then roll about z, as a camera turns. */
quat camera(double yaw, double pitch, double roll)
{
	return lensfold::quat_mul(lensfold::quat_mul(about(0, 1, 0, yaw), about(1, 0, 0, pitch)), about(0, 0, 1, roll));
}

double degrees_between(const quat &a, const quat &b)
{
	return lensfold::quat_angle(lensfold::quat_mul(lensfold::quat_conj(a), b)) / deg;
}

struct clip {
	std::vector<quat> orientation;
	std::vector<double> times;
};

clip walk(double seconds, double pan, double shake)
{
	clip c;
	for (int i = 0; i < int(seconds * rate); i++) {
		const double t = i / rate;
		c.times.push_back(t);
		c.orientation.push_back(camera(pan * t + shake * std::sin(2 * pi * 3 * t),
					       0.5 * shake * std::sin(2 * pi * 5 * t + 1),
					       0.3 * shake * std::sin(2 * pi * 7 * t)));
	}
	return c;
}

TEST(camera_path, the_quaternion_of_a_turn_is_its_matrix)
{
	double m[9];
	lensfold::quat_matrix(about(0, 0, 1, 30), m);
	EXPECT_NEAR(m[0], std::cos(30 * deg), 1e-12);
	EXPECT_NEAR(m[1], -std::sin(30 * deg), 1e-12);
	EXPECT_NEAR(m[3], std::sin(30 * deg), 1e-12);
	const quat back = lensfold::quat_of_matrix(m);
	EXPECT_NEAR(degrees_between(back, about(0, 0, 1, 30)), 0, 1e-9);
}

TEST(camera_path, keeps_the_pan_to_the_ends_and_removes_the_shake)
{
	const clip c = walk(6, 6, 1);
	lensfold::path_options o;
	const lensfold::stabilised_path p = lensfold::stabilise(c.orientation, c.times, o);
	for (size_t i = 0; i < c.times.size(); i++) {
		/* Near the ends the window is one-sided: some of the shake stays in the first and the
		 * last second (an eighth at the very ends), less in the next. */
		const double from_end = std::min(c.times[i], c.times.back() - c.times[i]);
		const double tolerance = from_end < 1 ? 0.15 : from_end < 2 ? 0.03 : 0.01;
		EXPECT_NEAR(degrees_between(p.smooth[i], camera(6 * c.times[i], 0, 0)), 0, tolerance) << i;
		/* The correction takes the camera to the path. */
		EXPECT_NEAR(degrees_between(lensfold::quat_mul(c.orientation[i], p.correction[i]), p.smooth[i]), 0,
			    1e-9);
	}
	EXPECT_EQ(p.at_bound, 0u);
}

TEST(camera_path, bounds_the_correction_by_the_margin_without_jumps)
{
	const clip c = walk(4, 0, 8);
	lensfold::path_options o;
	o.margin_degrees = 5;
	const lensfold::stabilised_path p = lensfold::stabilise(c.orientation, c.times, o);
	EXPECT_GT(p.at_bound, c.times.size() / 4);
	EXPECT_GT(p.largest_degrees, 5.0);
	for (size_t i = 0; i < c.times.size(); i++) {
		EXPECT_LT(lensfold::quat_angle(p.correction[i]) / deg, 5.0);
		/* Eased, not clipped: the view moves no faster than the camera. */
		if (i > 0) {
			EXPECT_LE(degrees_between(lensfold::quat_mul(c.orientation[i], p.correction[i]),
						  lensfold::quat_mul(c.orientation[i - 1], p.correction[i - 1])),
				  degrees_between(c.orientation[i], c.orientation[i - 1]) + 1e-9);
		}
	}
}

TEST(camera_path, horizon_lock_keeps_only_the_turn_about_the_vertical)
{
	const clip c = walk(3, 6, 1);
	lensfold::path_options o;
	o.horizon_lock = true;
	const lensfold::stabilised_path p = lensfold::stabilise(c.orientation, c.times, o);
	for (size_t i = 0; i < c.times.size(); i++) {
		EXPECT_NEAR(p.smooth[i].x, 0, 1e-12);
		EXPECT_NEAR(p.smooth[i].z, 0, 1e-12);
	}
	EXPECT_NEAR(degrees_between(p.smooth[45], camera(6 * c.times[45], 0, 0)), 0, 0.01);
}

/* The world's vertical given (gravity's opposite, in the first frame's axes): the path's view
 * stands upright on it and its x axis lies level, whatever the vertical, upside down included. */
TEST(camera_path, horizon_lock_stands_the_view_on_the_vertical_given)
{
	const clip c = walk(3, 6, 1);
	const double s = std::sin(20 * deg), k = std::cos(20 * deg);
	const double ups[][3] = {{0, 1, 0}, {s, k, 0}, {0, k, -s}, {0.3, 0.9, 0.2}, {0, -1, 0}, {1, 0, 0}};
	for (const auto &given : ups) {
		const double n = std::sqrt(given[0] * given[0] + given[1] * given[1] + given[2] * given[2]);
		lensfold::path_options o;
		o.horizon_lock = true;
		for (int i = 0; i < 3; i++)
			o.up[i] = given[i] / n;
		const lensfold::stabilised_path p = lensfold::stabilise(c.orientation, c.times, o);
		for (size_t f = 0; f < c.times.size(); f += 10) {
			double m[9];
			lensfold::quat_matrix(p.smooth[f], m);
			/* The view's y axis (column 1) along the vertical, its x axis (column 0) across it. */
			EXPECT_NEAR(m[1] * o.up[0] + m[4] * o.up[1] + m[7] * o.up[2], 1, 1e-9) << given[0] << " " << f;
			EXPECT_NEAR(m[0] * o.up[0] + m[3] * o.up[1] + m[6] * o.up[2], 0, 1e-9) << given[0] << " " << f;
		}
	}
}

TEST(camera_path, either_sign_of_a_quaternion_is_the_same_orientation)
{
	clip c = walk(2, 6, 1);
	lensfold::path_options o;
	const lensfold::stabilised_path a = lensfold::stabilise(c.orientation, c.times, o);
	for (size_t i = 1; i < c.orientation.size(); i += 2)
		c.orientation[i] = {-c.orientation[i].w, -c.orientation[i].x, -c.orientation[i].y, -c.orientation[i].z};
	const lensfold::stabilised_path b = lensfold::stabilise(c.orientation, c.times, o);
	for (size_t i = 0; i < c.times.size(); i++)
		EXPECT_NEAR(degrees_between(a.smooth[i], b.smooth[i]), 0, 1e-9);
}

} // namespace
