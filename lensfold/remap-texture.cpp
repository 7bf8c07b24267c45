/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The lens model's remap as a texture of the effect: made, kept while what it was made for stays,
 * bound for every draw that reads it. */

#include "remap-texture.h"

#include <util/bmem.h>

#include <cstring>

namespace lensfold {

void find_remap_param(lens_remap *remap, gs_effect_t *effect)
{
	if (remap->looked_up)
		return;
	remap->param = gs_effect_get_param_by_name(effect, "remap");
	remap->looked_up = true;
}

namespace {

bool same_lens(const remap_lens &a, const remap_lens &b)
{
	return memcmp(&a, &b, sizeof(a)) == 0;
}

/* Whether the remap was last made, or tried, for these lenses and this size. */
bool made_for(const lens_remap *remap, const remap_lens *lenses, int32_t lens_count, int32_t projection, uint32_t size)
{
	if (remap->grid_size != size || remap->projection != projection || remap->lens_count != lens_count)
		return false;
	for (int32_t e = 0; e < lens_count; e++)
		if (!same_lens(remap->lenses[e], lenses[e]))
			return false;
	return true;
}

bool rebuild(lens_remap *remap, const remap_lens *lenses, int32_t lens_count, int32_t projection, uint32_t size)
{
	const uint32_t width = 2 * size;
	const size_t stride = size_t(width) * 4;
	const size_t bytes = stride * size * sizeof(float);
	auto *texels = static_cast<float *>(bzalloc(bytes));
	for (int32_t e = 0; e < lens_count; e++)
		fill_remap_eye(texels + size_t(e) * size * 4, stride, size, lenses[e], projection);

	release_remap(remap);
	const uint8_t *data = reinterpret_cast<const uint8_t *>(texels);
	remap->texture = gs_texture_create(width, size, GS_RGBA32F, 1, &data, 0);
	bfree(texels);

	remap->failed = !remap->texture;
	remap->grid_size = size;
	remap->projection = projection;
	remap->lens_count = lens_count;
	for (int32_t e = 0; e < lens_count; e++)
		remap->lenses[e] = lenses[e];
	return !remap->failed;
}

} // namespace

bool prepare_remap(lens_remap *remap, const remap_lens *lenses, int32_t lens_count, int32_t projection)
{
	if (!remap->param)
		return true;
	const uint32_t size = remap_grid_size(remap->input_height);
	const bool same = made_for(remap, lenses, lens_count, projection, size);
	/* A device that could not make the texture will not make it for the same request on the next
	 * frame either: the eyes evaluate the model per pixel until the request changes. */
	if (same && remap->failed)
		return false;
	if (!(same && remap->texture) && !rebuild(remap, lenses, lens_count, projection, size))
		return false;
	/* Every frame: the effect is shared by every instance (libobs caches it by file), and libobs
	 * does not keep a texture parameter bound from one technique to the next. Set as a value, as
	 * gs_effect_set_texture does, without sRGB decoding. */
	const gs_shader_texture shader_texture = {remap->texture, false};
	gs_effect_set_val(remap->param, &shader_texture, sizeof(shader_texture));
	return true;
}

void release_remap(lens_remap *remap)
{
	/* The effect may still name it, but every draw that reads it binds its own first. */
	gs_texture_destroy(remap->texture);
	remap->texture = nullptr;
	remap->failed = false;
}

} // namespace lensfold
