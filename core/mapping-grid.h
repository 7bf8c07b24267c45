/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* The filter's mapping as a coarse grid: where each output pixel samples the input, as the eye
 * mesh and the lens model give it, for a program that resamples frames itself (the converter's
 * CPU engine). The mesh's part is kept whole (its triangles, a few per eye, rasterised per row as
 * the renderer does); the lens model, smooth across an eye, is evaluated exactly at nodes spaced
 * evenly in the eye's texture coordinate, no more than mapping_grid_step output pixels apart where
 * the mesh is densest, and interpolated between them by Catmull-Rom splines.
 *
 * The filter gives the grid's description through its procedure "mapping_grid":
 *
 *   void mapping_grid(in ptr grid)
 *
 * whose parameter points at a mapping_grid the caller owns, its input size set. The description
 * follows from the settings and the input size alone; the nodes are the caller's, filled by
 * fill_mapping_grid_nodes() (again for every frame, with an extra rotation of the view, to
 * stabilise). Plain data and plain functions, without libobs, over the filter's own lens model
 * (lensfold-remap.h): the filter and the converter both link them. */

#include "lensfold-remap-table.h"
#include "lensfold-remap.h"

#include <cstddef>
#include <cstdint>

namespace lensfold {

/* The largest distance between nodes in output pixels. At 16 the grid's positions stay within
 * 0.0045 input pixels of the per-pixel table's inside the lens circles, on every frame shape and
 * detail level tests/unit/test-mapping-grid.cpp takes (the bound it holds them to is 0.01), and
 * the spline's share of that falls as frames grow (the lens bends less per output pixel). */
constexpr uint32_t mapping_grid_step = 16;

/* One lens as its eye draws it (remap_lens's values, plain), and the projection. */
struct grid_lens {
	float uv_scale[2];
	float uv_offset[2];
	float fov;
	float rotation;
	float turn[9]; /* the lens's orientation minus the identity, row-major */
	int32_t projection;
};

/* The lens's values as the grid holds them. */
grid_lens grid_lens_of(const remap_lens &lens, int32_t projection);

/* One triangle of an eye's mesh: its corners in output pixels and their texture coordinates. */
struct grid_triangle {
	float x[3], y[3];
	float u[3], v[3];
};

constexpr uint32_t grid_triangles_per_eye = 18;

struct grid_eye {
	grid_triangle triangles[grid_triangles_per_eye]; /* in the renderer's order: the first takes a shared pixel */
	grid_lens lens;
	int32_t fisheye;               /* 0: ERP or 2D input, the eye's rectangle of the input (uv_scale, uv_offset) */
	double lo_x, lo_y, hi_x, hi_y; /* the eye's part of the input, texture coordinates */
};

struct mapping_grid {
	/* In: the input's size. */
	uint32_t input_width;
	uint32_t input_height;
	/* Out. */
	uint32_t width; /* the output's size */
	uint32_t height;
	int32_t sampling; /* remap_table_sampling */
	remap_table_region regions[2];
	uint32_t eyes; /* 1 or 2, the left first */
	grid_eye eye[2];
	/* Nodes per eye across and down, one beyond each edge of the eye's texture included: node i
	 * sits at u = (i - 1) / (nodes_u - 3). */
	uint32_t nodes_u, nodes_v;
	/* 0; EINVAL: no output for this size; ENOTSUP: a calibration view is on. */
	int error;
};

/* Floats of the grid's nodes: eyes x nodes_v x nodes_u x (x, y, rho), positions in input pixels. */
size_t mapping_grid_node_floats(const mapping_grid &g);

/* Evaluates the lens model at every node, the view turned first by rotation (a 3 x 3 matrix,
 * row-major, taking the output's viewing direction (x right, y up, z ahead) to the one the lens
 * model is asked for, before the lens's own orientation; null: none). Fisheye eyes only: an ERP or
 * 2D eye keeps its rectangle. */
void fill_mapping_grid_nodes(const mapping_grid &g, float *nodes, const float *rotation);

/* One output row's mapping, as the table's entries (lensfold-remap-table.h), from the grid. The
 * row's pixels that no triangle covers get the table's black entry. */
void mapping_grid_row(const mapping_grid &g, const float *nodes, uint32_t y, remap_table_entry *row);

/* One output row of the grid's points: for each pixel its position in input pixels and rho, and the
 * eye and the triangle of the eye that cover it (eye grid_no_eye: none), in the caller's arrays of
 * the output's width each. */
struct grid_row_points {
	double *x, *y, *rho;
	uint8_t *eye, *triangle;
};

constexpr uint8_t grid_no_eye = UINT8_MAX;

/* Row y's points: the spline evaluated once a pixel. */
void mapping_grid_points(const mapping_grid &g, const float *nodes, uint32_t y, grid_row_points &row);

/* Row y's mapping, as mapping_grid_row gives it, from its points (here) and the next row's (below;
 * null for the last row): a pixel's steps across and down are its neighbours' positions, within
 * rounding of the model evaluated a pixel further along its triangle, which only the pixels whose
 * neighbour lies on another triangle or beyond the output still ask of it. A third of the spline's
 * work of mapping_grid_row, for a mapping worked out anew every frame (a stabilised view's). */
void mapping_grid_row_from_points(const mapping_grid &g, const float *nodes, uint32_t y, const grid_row_points &here,
				  const grid_row_points *below, remap_table_entry *row);

/* Whether mapping_grid_row, mapping_grid_points and mapping_grid_row_from_points work out four
 * pixels at a time with AVX2 where the CPU has it (the default); off, one at a time, whose results
 * the four at a time equal bit for bit. */
void use_vector_grid_rows(bool on);

} // namespace lensfold
