/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* The filter's render as a table: for every output pixel, where it samples the input and how,
 * for a program that resamples frames itself (the converter's CPU engine). The filter gives it
 * through its procedure "remap_table":
 *
 *   void remap_table(in ptr request)
 *
 * whose parameter points at a remap_table_request the caller owns. A first call with no entries
 * returns the output size; a second, with width x height entries, fills them, rows top first.
 * The table follows from the settings and the request's input size alone, so it stays valid
 * until the settings change. Plain data, shared by the filter and its callers. */

#include <cstddef>
#include <cstdint>

namespace lensfold {

/* One output pixel. Positions are in input pixels, (0, 0) the top-left corner of the input's
 * first pixel, so its centre is (0.5, 0.5). */
struct remap_table_entry {
	float x, y;
	/* How much of the pixel shows the input: 1 all of it, 0 none (black); between, at the lens
	 * circle's and its half's edges, the sample's share over black. */
	float coverage;
	/* The longer of the position's steps to the next output pixel across and down (input pixels):
	 * the footprint's major axis, along which Balanced and Sharp add their side taps. */
	float major_x, major_y;
	/* The rectangle of regions[] every tap of this pixel stays in: the eye's own part of the input. */
	uint32_t region;
};

/* In input pixels: x0 <= x < x1, y0 <= y < y1. */
struct remap_table_region {
	float x0, y0, x1, y1;
};

enum remap_table_sampling { remap_table_balanced = 0, remap_table_fast = 1, remap_table_sharp = 2 };

struct remap_table_request {
	/* In: the input's size, and the caller's entries (null: only the sizes are returned). */
	uint32_t input_width;
	uint32_t input_height;
	remap_table_entry *entries;
	size_t capacity; /* entries */
	/* Out. */
	uint32_t width; /* the output's size */
	uint32_t height;
	int32_t sampling; /* remap_table_sampling */
	remap_table_region regions[2];
	/* 0; EINVAL: no output for this size (0 x 0); ENOTSUP: a calibration view is on, which draws
	 * no eyes; ENOSPC: capacity below width x height (the sizes are set). */
	int error;
};

} // namespace lensfold
