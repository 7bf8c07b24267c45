/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* The filter's lens model in double precision for measuring pictures off the video thread: a
 * point of a lens picture to the lens direction it sees and back, and the orientation settings as
 * rotations. The eye alignment and the camera motion share it, so that both measure through the
 * same model the filter draws with. */

#include "eye-align.h"

#include <array>
#include <cstdint>

namespace lensfold::geometry {

constexpr double pi = 3.14159265358979323846;
constexpr double deg = pi / 180.0;

using mat3 = std::array<std::array<double, 3>, 3>;
struct vec3 {
	double x, y, z;
};

vec3 mul(const mat3 &m, const vec3 &v);
vec3 mul_transposed(const mat3 &m, const vec3 &v);
mat3 mul(const mat3 &a, const mat3 &b);
mat3 transposed(const mat3 &m);

/* The filter's orientation, R = Ry(yaw) Rx(pitch) Rz(roll), mapping an eye direction to the lens
 * direction it shows: orientation.h's composition, the one the filter draws with. */
mat3 orientation(const eye_turn &t);
/* Its inverse. */
eye_turn angles_of(const mat3 &r);
/* The rotation by the vector w (axis times angle, radians). */
mat3 rotation_by(const vec3 &w);

eye_turn turn_of(const eye_align_lens &l);

/* One lens of the filter's model in pixels of the frame: the circle round in pixels, the picture
 * limited to the half of the frame that holds its centre. */
struct lens_model {
	double cx, cy, radius;
	double half_fov, rotation, edge;
	int32_t projection;
	double half_lo, half_hi; /* the lens's half of the frame, pixels across */
	mat3 turn;
};

/* The model of lens l in a frame of width x height; false when the settings describe no lens
 * picture. */
bool make_lens(const eye_align_lens &l, const eye_align_lenses &lenses, uint32_t width, uint32_t height, lens_model &m);

/* The lens direction a point of the picture shows, with its normalised radius rho. */
vec3 lens_direction(const lens_model &m, double x, double y, double &rho);

/* Where the lens pictures a lens direction. */
void lens_point(const lens_model &m, const vec3 &d, double &x, double &y, double &rho);

} // namespace lensfold::geometry
