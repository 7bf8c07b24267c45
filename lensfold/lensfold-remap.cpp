/* The remap behind the fisheye eyes: the lens model of fisheye.effect's unwarp_fisheye, in
 * double precision, at a grid of each eye's texture coordinates (tests/unit/test-lens-model.cpp
 * holds the two to each other). The eyes' pixel shader reads
 * it with a bilinear filter, which is exact at the grid points and interpolates between them; the
 * model is smooth across an eye (no kinks: the mesh's piecewise-linear squeeze acts before the
 * lookup, in the texture coordinate), so the interpolation error stays far below the footprint
 * filter's own. */

#include "lensfold-remap.h"
#include "mapping-grid.h"
#include "settings-table.h"

#include <util/bmem.h>

#include <cmath>
#include <cstring>

namespace lensfold {

namespace {

constexpr double pi = 3.14159265358979323846;

bool same_lens(const remap_lens &a, const remap_lens &b)
{
	return memcmp(&a, &b, sizeof(a)) == 0;
}

void set_texel(float *t, double x, double y, double rho)
{
	t[0] = static_cast<float>(x);
	t[1] = static_cast<float>(y);
	t[2] = static_cast<float>(rho);
	t[3] = 0.0f;
}

} // namespace

uint32_t remap_grid_size(float input_height)
{
	const float most = static_cast<float>(max_remap_grid_size);
	const float points = 2.0f * input_height;
	const float size = points < 2.0f ? 2.0f : points > most ? most : points;
	return static_cast<uint32_t>(size);
}

grid_lens plain_lens(const remap_lens &lens, int32_t projection)
{
	grid_lens g;
	g.uv_scale[0] = lens.uv_scale.x;
	g.uv_scale[1] = lens.uv_scale.y;
	g.uv_offset[0] = lens.uv_offset.x;
	g.uv_offset[1] = lens.uv_offset.y;
	g.fov = lens.fov;
	g.rotation = lens.rotation;
	memcpy(g.turn, lens.turn, sizeof(g.turn));
	g.projection = projection;
	return g;
}

void fill_remap_eye(float *texels, size_t stride, uint32_t size, const remap_lens &lens, int32_t projection)
{
	const lens_model model = make_lens_model(plain_lens(lens, projection));
	const double step = 1.0 / static_cast<double>(size - 1);
	/* The longitude's sine and cosine per column, the latitude's per row: the model's own
	 * trigonometry left per point is the angle off the lens axis. */
	double sin_lon[max_remap_grid_size];
	double cos_lon[max_remap_grid_size];
	for (uint32_t i = 0; i < size; i++) {
		const double lon = (i * step - 0.5) * pi;
		sin_lon[i] = std::sin(lon);
		cos_lon[i] = std::cos(lon);
	}

	for (uint32_t j = 0; j < size; j++) {
		const double lat = (0.5 - j * step) * pi;
		const double sin_lat = std::sin(lat);
		const double cos_lat = std::cos(lat);
		float *row = texels + j * stride;
		for (uint32_t i = 0; i < size; i++) {
			const lens_sample s = lens_model_at(model, cos_lat * sin_lon[i], sin_lat, cos_lat * cos_lon[i]);
			set_texel(row + 4 * i, s.x, s.y, s.rho);
		}
	}
}

void find_remap_param(lens_remap *remap, gs_effect_t *effect)
{
	if (remap->looked_up)
		return;
	remap->param = gs_effect_get_param_by_name(effect, "remap");
	remap->looked_up = true;
}

namespace {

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
