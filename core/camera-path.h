/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* The camera's orientation over a clip and the smooth path a stabilised video follows instead.
 * Orientations are unit quaternions mapping a direction of the camera (the eyes' frame: x right,
 * y up, z ahead) to the world's, the world being the camera at the first frame. */

#include <cstddef>
#include <vector>

namespace lensfold {

struct quat {
	double w = 1, x = 0, y = 0, z = 0;
};

quat quat_mul(const quat &a, const quat &b);
quat quat_conj(const quat &q);
/* The rotation vector (axis times angle, radians) of q and back. */
void quat_log(const quat &q, double v[3]);
quat quat_exp(const double v[3]);
/* The angle of the rotation q, radians, 0 to pi. */
double quat_angle(const quat &q);
/* The rotation as a matrix, row-major: m[3 * i + j]. */
void quat_matrix(const quat &q, double m[9]);
quat quat_of_matrix(const double m[9]);

struct path_options {
	double seconds = 1.0;      /* the smoothing's strength: the Gaussian's standard deviation */
	bool horizon_lock = false; /* the path only turns about the world's vertical */
	/* The world's vertical in its own axes (the first frame's camera): its y axis, or gravity's
	 * opposite where the camera measured it. */
	double up[3] = {0, 1, 0};
	double margin_degrees = 5; /* how far the correction may turn the view: the lens's margin */
};

struct stabilised_path {
	std::vector<quat> smooth;     /* the path the output follows */
	std::vector<quat> correction; /* per frame: the turn from an output direction to the camera's */
	size_t at_bound = 0;          /* frames whose correction was eased to stay within the margin */
	double largest_degrees = 0;   /* the largest correction asked for, before easing */
};

/* The smooth path of orientations taken at times (seconds, increasing): a local linear fit under a
 * Gaussian window at every frame, in the tangent space at that frame, so that it is zero-phase,
 * keeps a steady pan to its ends and follows the shortest way across the quaternions' sign. The
 * correction o^-1 s of each frame is eased where it would reach past the margin. */
stabilised_path stabilise(const std::vector<quat> &orientation, const std::vector<double> &times,
			  const path_options &options);

} // namespace lensfold
