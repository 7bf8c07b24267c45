/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* Directions on the unit sphere, as the reference model and its scenes use them: x to the right,
 * y up, z along the lens axis (forward). */

#include <cstdint>
#include <functional>

namespace reference {

constexpr double pi = 3.14159265358979323846;
constexpr double deg = pi / 180.0;

struct direction {
	double x, y, z;
};

/* The direction at longitude lon (positive to the right) and latitude lat (positive up), in
 * radians; lon = lat = 0 is the lens axis. */
direction from_lon_lat(double lon, double lat);

/* The angle between two unit directions, precise also when it is small. */
double angle_between(const direction &a, const direction &b);

/* A brightness in [0, 1] (clamped) as an 8-bit code value. */
uint8_t to_byte(double v);

/* Runs body(row) for rows 0..rows-1 on all cores. */
void parallel_rows(int rows, const std::function<void(int)> &body);

} // namespace reference
