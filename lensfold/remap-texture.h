/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* The remap of the lens model (lensfold-remap.h) as the float texture that the Fast and Sharp
 * eyes' techniques of fisheye.effect read, rebuilt when the settings or the input's height change. */

#include "lensfold-remap.h"

#include <graphics/graphics.h>

#include <cstdint>

namespace lensfold {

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
