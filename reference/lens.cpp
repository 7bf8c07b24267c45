/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "lens.h"

#include <algorithm>
#include <cmath>

namespace reference {

// Converts between points of a fisheye picture and directions, and turns directions by a lens's
// calibration. fisheye_direction() and fisheye_point() are opposite paths through unprojected()
// and projected(), one subtracting the lens rotation and the other adding it. The turns work on
// sines prepared by sines_of().
double projected(projection p, double theta, double h)
{
	switch (p) {
	case projection::equisolid:
		return std::sin(theta / 2) / std::sin(h / 2);
	case projection::stereographic:
		return std::tan(theta / 2) / std::tan(h / 2);
	default:
		return theta / h;
	}
}

double unprojected(projection p, double rho, double h)
{
	if (p == projection::equidistant)
		return rho * h;
	// The forward curves rise over this range, so bisection closes in on the one angle for rho;
	// the upper end stays short of pi, where the stereographic tangent diverges.
	double lo = 0, hi = pi * 0.999;
	for (int i = 0; i < 60; i++) {
		const double mid = (lo + hi) / 2;
		(projected(p, mid, h) < rho ? lo : hi) = mid;
	}
	return lo;
}

bool fisheye_direction(const fisheye_lens &l, double x, double y, direction *d)
{
	const double a = (x - l.cx) / l.radius, b = -(y - l.cy) / l.radius;
	const double rho = std::hypot(a, b);
	// Outside the circle *d is left unwritten, so callers must check the result.
	if (rho > 1.0)
		return false;
	const double theta = unprojected(l.proj, rho, l.half_fov), psi = std::atan2(b, a) - l.rotation;
	*d = {std::sin(theta) * std::cos(psi), std::sin(theta) * std::sin(psi), std::cos(theta)};
	return true;
}

void fisheye_point(const fisheye_lens &l, const direction &d, double *x, double *y)
{
	// Rounding can push d.z slightly past 1, where acos would give NaN.
	const double theta = std::acos(std::clamp(d.z, -1.0, 1.0));
	const double r = projected(l.proj, theta, l.half_fov) * l.radius;
	const double psi = std::atan2(d.y, d.x) + l.rotation;
	*x = l.cx + r * std::cos(psi);
	*y = l.cy - r * std::sin(psi);
}

turn_sines sines_of(const lens_turn &t)
{
	const double r = t.roll * deg, p = t.pitch * deg, y = t.yaw * deg;
	return {std::cos(r), std::sin(r), std::cos(p), std::sin(p), std::cos(y), std::sin(y)};
}

direction turn(const turn_sines &s, direction d)
{
	d = {d.x * s.cos_roll - d.y * s.sin_roll, d.x * s.sin_roll + d.y * s.cos_roll, d.z};
	// Each step reads the previous step's vector: a pitch of 90 degrees takes the axis (0, 0, 1)
	// to (0, 1, 0), straight up.
	d = {d.x, d.y * s.cos_pitch + d.z * s.sin_pitch, -d.y * s.sin_pitch + d.z * s.cos_pitch};
	d = {d.x * s.cos_yaw + d.z * s.sin_yaw, d.y, -d.x * s.sin_yaw + d.z * s.cos_yaw};
	return d;
}

direction unturn(const turn_sines &s, direction d)
{
	// The inverse rotations must run in reverse order, yaw first, because rotations do not
	// commute.
	d = {d.x * s.cos_yaw - d.z * s.sin_yaw, d.y, d.x * s.sin_yaw + d.z * s.cos_yaw};
	d = {d.x, d.y * s.cos_pitch - d.z * s.sin_pitch, d.y * s.sin_pitch + d.z * s.cos_pitch};
	d = {d.x * s.cos_roll + d.y * s.sin_roll, -d.x * s.sin_roll + d.y * s.cos_roll, d.z};
	return d;
}

direction turn(const lens_turn &t, direction d)
{
	return turn(sines_of(t), d);
}

direction unturn(const lens_turn &t, direction d)
{
	return unturn(sines_of(t), d);
}

} // namespace reference
