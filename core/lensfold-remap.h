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

/* Fills one eye's grid: size x size points of four floats (x, y, rho, 0), rows stride floats
 * apart. */
void fill_remap_eye(float *texels, size_t stride, uint32_t size, const remap_lens &lens, int32_t projection);

} // namespace lensfold
