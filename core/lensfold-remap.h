/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* The fisheye eyes' lens model evaluated ahead of time: where each eye's pixels sample the input,
 * at a grid of the eye's texture coordinates, computed on the CPU. The Fast and Sharp eyes read it
 * as a float texture (remap-texture.h) instead of evaluating the model per pixel (Balanced
 * evaluates it per pixel, exactly, with no grid between); the remap table interpolates it. */

#include <cstddef>
#include <cstdint>

namespace lensfold {

/* Texture coordinates of the input: a plain pair, as the effect's float2 holds it. */
struct remap_vec2 {
	float x, y;
};

/* One lens as an eye draws it: the values its draw sets in the effect, and its orientation. */
struct remap_lens {
	remap_vec2 uv_scale;
	remap_vec2 uv_offset;
	float fov;
	float rotation;
	float turn[9]; /* the rotation minus the identity, row-major */
};

constexpr uint32_t max_remap_grid_size = 1024;

/* The grid points per eye and axis for an input of this height, as fisheye.effect's remap_size(). */
uint32_t remap_grid_size(float input_height);

/* One lens's model, ready for points: the remap grid and the mesh projection's meshes of the
 * input frame both take it. */
struct lens_model {
	remap_lens lens;
	int32_t projection;
	bool ok; /* a lens that can be: else every direction lies beyond its circle */
	double edge;
	double cos_rotation, sin_rotation;
	double turn[9];
};

/* Where a direction of the eye (x right, y up, z forward, unit length) lies in the input:
 * texture coordinates of the whole input, and rho, 1 on the circle (4 at most, also behind
 * the lens or for a lens that cannot be). */
struct lens_texel {
	double x, y, rho;
};

lens_model prepare_lens_model(const remap_lens &lens, int32_t projection);
lens_texel lens_texel_at(const lens_model &model, double x, double y, double z);

/* Fills one eye's grid: size x size points of four floats (x, y, rho, 0), rows stride floats
 * apart. */
void fill_remap_eye(float *texels, size_t stride, uint32_t size, const remap_lens &lens, int32_t projection);

} // namespace lensfold
