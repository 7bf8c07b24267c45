/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* The fisheye lens as the tests and benchmarks model it, without the filter's code: which
 * direction a point of a lens picture sees, and where a direction lands in it, for each lens
 * projection; and the turn of a calibrated lens's view. */

#include "sphere.h"

namespace reference {

enum class projection { equidistant, equisolid, stereographic };

/* Normalised radius (1 on the circle) of a direction theta off the axis, for a lens of half
 * field of view half_fov. */
double projected(projection p, double theta, double half_fov);

/* The inverse: the angle off the axis that a normalised radius shows. The equidistant lens in
 * closed form, the others by bisection of the forward equation. */
double unprojected(projection p, double rho, double half_fov);

/* A lens picture: a circle round in pixels, rotated by rotation (radians, counter-clockwise as
 * seen on the picture) about its axis. */
struct fisheye_lens {
	double cx, cy, radius; /* pixels of the picture, pixel i spanning [i, i + 1] */
	double half_fov = pi / 2;
	double rotation = 0;
	projection proj = projection::equidistant;
};

/* The direction that point (x, y) of the picture sees: a normalised radius rho at angle psi
 * from the circle's centre sees theta = unprojected(rho) off the axis, at psi - rotation around
 * it. Returns false outside the circle. */
bool fisheye_direction(const fisheye_lens &l, double x, double y, direction *d);

/* Where the lens puts direction d in its picture, in pixels (beyond the circle for directions
 * outside the field). */
void fisheye_point(const fisheye_lens &l, const direction &d, double *x, double *y);

/* A lens's calibration turn, in degrees. */
struct lens_turn {
	double yaw = 0, pitch = 0, roll = 0;
};

/* The turn by composing elementary rotations of vectors: roll about the axis (counter-clockwise
 * as seen on the picture), then pitch (raising the view), then yaw (turning it right). It maps
 * an output direction to the lens's direction it shows. */
direction turn(const lens_turn &t, direction d);
/* Its inverse: the output direction that shows a lens direction. */
direction unturn(const lens_turn &t, direction d);

/* A turn's sines and cosines, for turning many directions by one turn: the same values as
 * turn() and unturn() give, without their six sines and cosines for each. */
struct turn_sines {
	double cos_roll, sin_roll, cos_pitch, sin_pitch, cos_yaw, sin_yaw;
};
turn_sines sines_of(const lens_turn &t);
direction turn(const turn_sines &s, direction d);
direction unturn(const turn_sines &s, direction d);

} // namespace reference
