/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* The meshes of the spherical video metadata's mesh projection, for a player that draws the
 * filter's output (a detail level's compressed eyes) or the input frame as it is (the camera's
 * own dual-fisheye picture) in the right directions. The filter gives them through its
 * procedure "projection_mesh":
 *
 *   void projection_mesh(in ptr request)
 *
 * whose parameter points at a projection_mesh_request the caller owns. A first call with no
 * arrays returns the counts; a second, with arrays as large, fills them. Plain data, shared by
 * the filter and its callers. */

#include <cstddef>
#include <cstdint>

namespace lensfold {

/* OpenGL axes: -Z forward, +X right, +Y up; u, v from the frame's (or the eye's half's) lower
 * left corner. */
struct projection_mesh_point {
	float x, y, z, u, v;
};

enum projection_mesh_frame {
	/* The filter's output: one mesh of the left eye, u over its half side by side (none at
	 * level 1, whose eyes are equirectangular already, nor for 2D output). */
	projection_mesh_output = 0,
	/* The input frame as it is: a mesh per lens, u over the whole frame, clipped at the
	 * circle and at 180 degrees. */
	projection_mesh_input = 1,
};

struct projection_mesh_request {
	/* In: which frame, the input's size, and the caller's arrays (null: only the counts). */
	int32_t frame; /* projection_mesh_frame */
	uint32_t input_width;
	uint32_t input_height;
	projection_mesh_point *points;
	size_t point_capacity;
	uint32_t *triangles; /* three point indices each, counted from each mesh's first point */
	size_t index_capacity;
	/* Out: 0 (no mesh), 1 or 2 meshes, the second's points and indices after the first's. */
	int32_t meshes;
	size_t point_counts[2];
	size_t index_counts[2];
	/* 0; EINVAL: no output yet, or no lenses for the input frame; ENOSPC: arrays too small (the
	 * counts are set). */
	int error;
};

struct lensfold_data;

void fill_projection_mesh(const lensfold_data *filter, projection_mesh_request &r);

/* Registers the procedure "projection_mesh" on the filter's source; its data is the record. */
void add_projection_mesh_proc(lensfold_data *filter);

} // namespace lensfold
