#pragma once

/* Resampling decoded video frames on the CPU in their own YUV planes, by the table of where each
 * output pixel samples the input that the filter gives (lensfold-remap-table.h): luma at full
 * resolution, chroma on its own grid and siting, 8 or 10 bits, every plane in row bands over a
 * pool of threads. The plan holds everything a frame needs, made once from the table: fixed-point
 * bilinear taps for Fast, per-pixel footprints for Balanced and Sharp; a frame allocates nothing. */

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

/* A 4:2:0 picture: Y, then Cb and Cr at half the size each way (rounded up). */
struct picture {
	plane planes[3];
};

enum class chroma_siting { left, centre };

struct plan_options {
	uint32_t input_width, input_height;
	int bits;        /* 8 (one byte per sample) or 10 (two, little-endian, as yuv420p10le) */
	bool full_range; /* black is 0 rather than 16 (scaled to the bit depth) */
	chroma_siting siting;
	int32_t sampling;           /* lensfold::remap_table_sampling */
	ptrdiff_t input_strides[3]; /* bytes per row of the input's planes, which the taps are made for */
	unsigned threads;           /* 0: one per core the process may run on */
};

struct plan;

/* Builds the plan from the filter's table of width x height entries and its regions. Null when
 * out of memory. */
plan *make_plan(const lensfold::remap_table_entry *entries, uint32_t width, uint32_t height,
		const lensfold::remap_table_region regions[2], const plan_options &options);
void free_plan(plan *p);

/* Builds the plan for frames mapped by the grid g with these nodes (mapping-grid.h): each band's
 * taps are derived from the grid as the first frame runs, and kept for the frames after it. The
 * plan copies what it needs of both. Null when out of memory. */
plan *make_grid_plan(const lensfold::mapping_grid &g, const float *nodes, const plan_options &options);
/* Gives a grid plan new nodes, of the same grid (fill_mapping_grid_nodes() with another rotation,
 * say): the next frame derives its taps from them, band by band as it runs. Nothing else is
 * remade. */
void set_plan_grid(plan *p, const float *nodes);

/* Whether frames with these strides fit the plan's taps (decoders keep them for a stream). */
bool strides_match(const plan *p, const ptrdiff_t strides[3]);

/* Resamples in into out (width x height of the plan, 4:2:0, the same bit depth), on the pool. */
void run_plan(plan *p, const picture &in, const picture &out);

} // namespace remap_engine
