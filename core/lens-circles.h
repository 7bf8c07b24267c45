/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* Finding the two lens circles of a dual-fisheye picture. Plain C++ without libobs, so that it can
 * run on a copied frame off the video thread, and in tests. */

#include <cstdint>
#include <string>

/* The least picture the measurements on it (circle detection, eye alignment) take: a lens picture
 * in each half with room for their windows around a point. */
constexpr uint32_t min_measured_width = 64, min_measured_height = 32;

/* Normalised like the filter's settings: centre x as a fraction of the frame width, centre y of the
 * frame height, diameter as a fraction of the frame HEIGHT (circles are round in pixels). Pixel i
 * spans [i, i + 1], so 0.5 is the middle of the frame. */
struct lens_circle {
	double center_x, center_y, diameter;
};

struct lens_circles_found {
	bool found;              /* false: reason says why */
	lens_circle left, right; /* left = the circle in the left half of the frame */
	double rms_px[2];        /* fit residual of each circle, pixels */
	int edge_points[2];      /* boundary points used per circle after rejection */
	std::string reason;
};

/* rgba: 8-bit RGBA (alpha ignored), row 0 at the top, rows stride_bytes apart. Each half of the
 * frame must hold one round lens picture on a (near-)black surround; circles may be cut by the frame
 * or by the middle of the frame. */
lens_circles_found find_lens_circles(const uint8_t *rgba, uint32_t width, uint32_t height, uint32_t stride_bytes);

/* The circles per lens: left the left lens's, as the filter's left settings take it. For a camera
 * that records the left lens in the right half (swapped), the right half's circle, half a frame
 * width to the left, and the left half's for the right lens, half a width to the right. */
lens_circles_found circles_per_lens(const lens_circles_found &found, bool swapped);
