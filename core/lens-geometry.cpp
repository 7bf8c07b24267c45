/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "lens-geometry.h"
#include "orientation.h"

#include <algorithm>
#include <cmath>

namespace lensfold::geometry {

vec3 mul(const mat3 &m, const vec3 &v)
{
	return {m[0][0] * v.x + m[0][1] * v.y + m[0][2] * v.z, m[1][0] * v.x + m[1][1] * v.y + m[1][2] * v.z,
		m[2][0] * v.x + m[2][1] * v.y + m[2][2] * v.z};
}

vec3 mul_transposed(const mat3 &m, const vec3 &v)
{
	return {m[0][0] * v.x + m[1][0] * v.y + m[2][0] * v.z, m[0][1] * v.x + m[1][1] * v.y + m[2][1] * v.z,
		m[0][2] * v.x + m[1][2] * v.y + m[2][2] * v.z};
}

mat3 mul(const mat3 &a, const mat3 &b)
{
	return matrix_product(a, b);
}

mat3 transposed(const mat3 &m)
{
	mat3 r{};
	for (int i = 0; i < 3; i++)
		for (int j = 0; j < 3; j++)
			r[i][j] = m[j][i];
	return r;
}

/* The filter's orientation of a lens (orientation.h). */
mat3 orientation(const eye_turn &t)
{
	return orientation_of(t.yaw_degrees * deg, t.pitch_degrees * deg, t.roll_degrees * deg);
}

/* Its inverse: row 1 of R is (cos p sin r, cos p cos r, sin p), column 2 (sin y cos p, sin p,
 * cos y cos p). */
eye_turn angles_of(const mat3 &r)
{
	return {std::atan2(r[0][2], r[2][2]) / deg, std::asin(std::clamp(r[1][2], -1.0, 1.0)) / deg,
		std::atan2(r[1][0], r[1][1]) / deg};
}

/* The rotation by the vector w (axis times angle, radians). */
mat3 rotation_by(const vec3 &w)
{
	const double a = std::sqrt(w.x * w.x + w.y * w.y + w.z * w.z);
	if (a < 1e-15)
		return {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
	const double x = w.x / a, y = w.y / a, z = w.z / a, c = std::cos(a), s = std::sin(a), t = 1 - c;
	return {{{t * x * x + c, t * x * y - s * z, t * x * z + s * y},
		 {t * x * y + s * z, t * y * y + c, t * y * z - s * x},
		 {t * x * z - s * y, t * y * z + s * x, t * z * z + c}}};
}

eye_turn turn_of(const eye_align_lens &l)
{
	return {l.yaw_degrees, l.pitch_degrees, l.roll_degrees};
}

bool make_lens(const eye_align_lens &l, const eye_align_lenses &lenses, uint32_t width, uint32_t height, lens_model &m)
{
	m.cx = l.center_x * width;
	m.cy = l.center_y * height;
	m.radius = 0.5 * l.diameter * height;
	m.half_fov = 0.5 * l.fov_degrees * deg;
	m.rotation = lenses.rotation_degrees * deg;
	m.projection = lenses.projection;
	const bool reaches = m.projection == 0 || m.half_fov < pi;
	m.edge = m.projection == 2   ? std::tan(m.half_fov / 2)
		 : m.projection == 1 ? std::sin(m.half_fov / 2)
				     : m.half_fov;
	const bool left_half = l.center_x < 0.5;
	m.half_lo = left_half ? 0.0 : 0.5 * width;
	m.half_hi = left_half ? 0.5 * width : double(width);
	m.turn = orientation(turn_of(l));
	return reaches && m.half_fov > 0 && m.radius > 4 && std::isfinite(m.cx) && std::isfinite(m.cy) &&
	       std::isfinite(m.radius) && std::isfinite(m.rotation) && std::isfinite(m.turn[0][0] + m.turn[1][1]);
}

/* The lens direction a point of the picture shows, with its normalised radius rho. */
vec3 lens_direction(const lens_model &m, double x, double y, double &rho)
{
	const double a = (x - m.cx) / m.radius, b = -(y - m.cy) / m.radius;
	rho = std::hypot(a, b);
	const double r = rho * m.edge;
	const double theta = m.projection == 2   ? 2 * std::atan(r)
			     : m.projection == 1 ? 2 * std::asin(std::min(r, 1.0))
						 : r;
	const double psi = std::atan2(b, a) - m.rotation;
	return {std::sin(theta) * std::cos(psi), std::sin(theta) * std::sin(psi), std::cos(theta)};
}

/* Where the lens pictures a lens direction. */
void lens_point(const lens_model &m, const vec3 &d, double &x, double &y, double &rho)
{
	const double radial = std::hypot(d.x, d.y);
	const double theta = std::atan2(radial, d.z);
	const double r = m.projection == 2 ? std::tan(theta / 2) : m.projection == 1 ? std::sin(theta / 2) : theta;
	rho = r / m.edge;
	const double psi = std::atan2(d.y, d.x) + m.rotation;
	x = m.cx + rho * m.radius * std::cos(psi);
	y = m.cy - rho * m.radius * std::sin(psi);
}

} // namespace lensfold::geometry
