/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* Scenes known in every direction, and the pictures the reference lens takes of them: the
 * tests' Gaussian dots, the bundled sample's grid and markers, and the benchmarks' checkerboard
 * with zone plates together with the ideal VR180 eyes it should unwarp to. */

#include "detail.h"
#include "sphere.h"

#include <cstdint>
#include <vector>

namespace reference {

/* Gaussian dots at directions given in degrees, each cut to 0 beyond a radius (cut, radians),
 * so that dots set far enough apart never reach into each other's windows. */
struct dot {
	double lon, lat;
};

double dot_value(const dot &k, const direction &d, double sigma, double cut);
/* All the dots, their sum clamped to 1. */
double dots_scene(const std::vector<dot> &dots, const direction &d, double sigma, double cut);

/* The bundled sample's scene, drawn by tools/sample: a horizon gradient (sky above, bluer towards
 * the zenith; ground below, browner downwards), dark grid lines every 15 degrees of longitude
 * and latitude, the horizon and the central meridian wider and white, and coloured discs of 4
 * degrees radius at fixed directions, yellow on the lens axis; in the right eye every disc sits 2
 * degrees further left, as a near object does for a right eye. */
struct rgb {
	double r, g, b;
};
rgb sample_scene(const direction &d, bool right_eye);

/* Pixels as RGBA rows, opaque. */
struct picture {
	int width = 0, height = 0;
	std::vector<uint8_t> rgba;
};

/* The bundled sample: a dual-fisheye picture of sample_scene by two equidistant 180-degree
 * lenses, each circle round, centred in its half and as large as fits (the frame's height
 * across for a frame twice as wide as high, the half's width for a narrower one), black around
 * them; each pixel the mean of 4 x 4 samples. */
picture sample_picture(int width, int height);

/* The benchmarks' scene: brightness in [0, 1] that eye 0 (left) or 1 (right) sees in direction
 * d: a checkerboard of 7.5-degree cells with edges about a pixel wide, and zone plates whose
 * frequency rises to about 80 % of the input's Nyquist limit, in the core and in the periphery.
 * The right eye's scene is mirrored, so a swapped eye shows. */
double zone_scene(int eye, const direction &d);

/* The side-by-side fisheye picture of zone_scene in grey, each pixel averaged over samples x
 * samples points inside it; black outside the lens circles. Each circle is round in pixels,
 * centred in its half and has a diameter of diameter times the frame's height (1 in a 2:1
 * frame: it touches the half's edges); a half narrower than that cuts its circle. */
picture zone_fisheye(int width, int height, int samples, double diameter = 1.0);

/* Whether the unit-diameter lens of zone_fisheye, in a frame input_aspect times as wide as
 * high, pictures direction d inside its own half of the frame. A half narrower than the circle
 * cuts it, and the filter shows black where a lens's picture would lie beyond its half. */
bool in_lens_half(const direction &d, double input_aspect);

/* The ideal stereo output of zone_scene at this layout: every output pixel averaged over
 * samples x samples points of its footprint on the sphere, i.e. the scene filtered to exactly
 * the density the layout gives each pixel; black where the lenses of an input_aspect frame
 * (zone_fisheye at diameter 1) picture nothing. */
picture zone_truth(const layout &l, int samples, double input_aspect);

} // namespace reference
