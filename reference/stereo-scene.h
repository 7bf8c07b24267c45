/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* A scene with depth for the eye alignment: a textured floor, textured balls at a few metres and
 * a textured sky at infinity, seen by two fisheye lenses a baseline apart, the right one turned
 * against the left; and the same scene as an ordinary flat picture. Near things show horizontal
 * parallax between the lenses, the sky none, so that only the turn makes vertical disparity. */

#include "lens.h"
#include "scenes.h"

namespace reference {

struct stereo_rig {
	int width = 1280, height = 640;
	projection proj = projection::equidistant;
	double fov_degrees = 180;
	/* The right lens's turn against the left: what its orientation settings must be for the
	 * eyes to agree. At lens direction l it pictures the scene direction unturn(right_turn, l). */
	lens_turn right_turn;
	double baseline_m = 0.064;
	double vignetting = 0.4;  /* share of the brightness lost at the rim, falling off as rho^2 */
	double noise_codes = 2.0; /* standard deviation of the added noise, 8-bit code values */
	/* The left lens pictured in the right half of the frame and the right one in the left, as
	 * many dual-fisheye lenses record. */
	bool lenses_swapped = false;
	/* The camera's orientation in the world: the world direction its direction d sees is
	 * turn(camera, d), the baseline turning with it about the midpoint of the lenses. */
	lens_turn camera{};
	/* A ball moving through the scene (world metres; none when its radius is 0), and the seed of
	 * the noise, so that the frames of a clip differ as a camera's do. */
	double mover_x = 0, mover_y = 0, mover_z = 0, mover_radius = 0;
	unsigned noise_seed = 20261225;
};

/* The circles of the rig's picture: centred in each half, a little smaller than the half or the
 * height allows, so that a black rim shows. Diameter as a fraction of the frame height. */
double stereo_circle_diameter(const stereo_rig &rig);

/* The side-by-side picture: 2 x 2 samples per pixel, vignetting, then noise (a fixed seed). */
picture stereo_fisheye(const stereo_rig &rig);

/* The scene through one ordinary (pinhole, 90 degrees across) camera over the whole frame. */
picture flat_scene_picture(int width, int height);

} // namespace reference
