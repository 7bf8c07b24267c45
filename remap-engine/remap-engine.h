/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* Resampling decoded video frames on the CPU in their own YUV planes, by the table of where each
 * output pixel samples the input that the filter gives (lensfold-remap-table.h): luma at full
 * resolution, chroma on its own grid (4:2:0, 4:2:2 or 4:4:4) and siting, 8, 10 or 12 bits, every
 * plane in row bands over a pool of threads. The taps: fixed-point bilinear ones for Fast,
 * per-pixel footprints for Balanced and Sharp, made once from the table and kept, or from the
 * filter's mapping grid, kept or derived band by band as each frame runs; a frame allocates
 * nothing. */

#include "lensfold-remap-table.h"
#include "mapping-grid.h"

#include <cstddef>
#include <cstdint>

namespace remap_engine {

/* One plane: its first row and the distance between rows in bytes. */
struct plane {
	uint8_t *data;
	ptrdiff_t stride;
};

/* A picture: Y, then Cb and Cr at the size its chroma format gives them (rounded up). */
struct picture {
	plane planes[3];
};

/* Where a subsampled chroma sample lies across: on its first luma column, or between its two.
 * Down, 4:2:0's lies between its two rows. */
enum class chroma_siting { left, centre };

/* The chroma planes against luma: 4:2:0 halves them both ways, 4:2:2 across only, 4:4:4 keeps them
 * whole. */
enum class chroma_format { yuv420, yuv422, yuv444 };

/* How many luma samples a chroma sample of a format covers across and down. */
struct subsampling {
	uint32_t x, y;
};

constexpr subsampling subsampling_of(chroma_format f)
{
	return f == chroma_format::yuv444   ? subsampling{1, 1}
	       : f == chroma_format::yuv422 ? subsampling{2, 1}
					    : subsampling{2, 2};
}

struct plan_options {
	uint32_t input_width, input_height;
	int bits; /* the input's: 8 (one byte per sample), 10 or 12 (two, little-endian, as yuv420p10le) */
	/* The output's, at most bits (rounded to the nearest); 0: bits. */
	int output_bits;
	bool full_range;      /* black is 0 rather than 16 (scaled to the bit depth) */
	chroma_siting siting; /* of the input's chroma, and of the output's where subsampled across */
	chroma_format input_chroma, output_chroma; /* the output's subsampled no less than the input's */
	int32_t sampling;                          /* lensfold::remap_table_sampling */
	ptrdiff_t input_strides[3]; /* bytes per row of the input's planes, which the taps are made for */
	unsigned threads;           /* 0: one per core the process may run on */
	/* For a grid plan whose nodes change from frame to frame (set_plan_grid before every frame,
	 * as a stabilised view's do): each band of a frame derives its taps from the grid as it runs,
	 * into buffers of its thread's own, and no taps are kept; its rows of the mapping are made
	 * from a point a pixel (mapping_grid_row_from_points), within float rounding of the rows a
	 * plan not turning takes. Off, they are derived once, on the
	 * first frame, and kept for the frames after (12 to 28 bytes an output sample): deriving
	 * costs several times the resampling. */
	bool turning;
};

struct plan;

/* Builds the plan from the filter's table of width x height entries and its regions. Null when
 * out of memory. */
plan *make_plan(const lensfold::remap_table_entry *entries, uint32_t width, uint32_t height,
		const lensfold::remap_table_region regions[2], const plan_options &options);
void free_plan(plan *p);

/* Builds the plan for frames mapped by the grid g with these nodes (mapping-grid.h): the taps are
 * derived from the grid in row bands on the pool when the first frame comes, and kept for the
 * frames after it, or (options.turning) derived band by band in every frame. The plan copies
 * what it needs of both. Null when out of memory. */
plan *make_grid_plan(const lensfold::mapping_grid &g, const float *nodes, const plan_options &options);
/* Derives a grid plan's taps now if they are still to be derived (run_plan() does otherwise), on
 * the pool: so that a caller can have them ready before its first frame is. */
void derive_taps(plan *p);
/* Gives a grid plan new nodes, of the same grid (fill_mapping_grid_nodes() with another rotation,
 * say): the next frame's taps are derived from them (a plan not turning derives all of them
 * again first, on the pool). Nothing else is remade. */
void set_plan_grid(plan *p, const float *nodes);
/* Whether rows may take the hand-written vector loops where the CPU has them (the default); off,
 * every row takes the plain loop, whose output the vector loops equal. Not while a plan runs. */
void use_vector_loops(bool on);

/* Whether frames with these strides fit the plan's taps (decoders keep them for a stream). */
bool strides_match(const plan *p, const ptrdiff_t strides[3]);

/* Resamples in into out (width x height of the plan, its output chroma format and bits), on the pool. */
void run_plan(plan *p, const picture &in, const picture &out);

} // namespace remap_engine
