#pragma once

/* The fisheye eyes' lens model evaluated ahead of time: a float texture of where each eye's
 * pixels sample the input, rebuilt on the CPU when the settings or the input's height change,
 * read by the Fast and Sharp eyes' techniques of fisheye.effect instead of evaluating the model
 * per pixel (Balanced evaluates it per pixel, exactly, with no grid between). */

#include <graphics/graphics.h>
#include <graphics/vec2.h>

#include <cstdint>

namespace lensfold {

struct grid_lens;

/* One lens as an eye draws it: the values its draw sets in the effect, and its orientation. */
struct remap_lens {
	vec2 uv_scale;
	vec2 uv_offset;
	float fov;
	float rotation;
	float turn[9]; /* the rotation minus the identity, row-major */
};

/* The remap of one filter instance and what it was built from. */
struct lens_remap {
	gs_eparam_t *param; /* the effect's "remap", looked up at the first frame that reads it */
	bool looked_up;
	float input_height; /* the target's base height at the last render */
	gs_texture_t *texture;
	bool failed; /* the texture could not be made for what follows: not tried again for it */
	uint32_t grid_size;
	int32_t projection;
	int32_t lens_count;
	remap_lens lenses[2];
};

constexpr uint32_t max_remap_grid_size = 1024;

/* The grid points per eye and axis for an input of this height, as fisheye.effect's remap_size(). */
uint32_t remap_grid_size(float input_height);

/* The lens's values as the plain lens model (mapping-grid.h) takes them. */
grid_lens plain_lens(const remap_lens &lens, int32_t projection);

/* Fills one eye's grid: size x size points of four floats (x, y, rho, 0), rows stride floats
 * apart. */
void fill_remap_eye(float *texels, size_t stride, uint32_t size, const remap_lens &lens, int32_t projection);

/* Looks the effect's parameter up, once: at the first Fast or Sharp frame, so that a filter that
 * never reads the remap never asks for it. */
void find_remap_param(lens_remap *remap, gs_effect_t *effect);

/* Makes the remap hold these lenses (the left eye's first) and the effect read it: rebuilds it
 * when anything it depends on changed, and binds it. With
 * the graphics context entered. An effect without the parameter evaluates the model in its eyes'
 * techniques itself: nothing to do. False when the texture could not be made: the eyes then take
 * the per-pixel techniques, and it is tried again only once what it depends on changes. */
bool prepare_remap(lens_remap *remap, const remap_lens *lenses, int32_t lens_count, int32_t projection);

/* Releases the texture; with the graphics context entered. */
void release_remap(lens_remap *remap);

} // namespace lensfold
