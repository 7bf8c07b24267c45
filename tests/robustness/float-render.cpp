#include "float-render.h"

#include <cstring>

namespace robust {

float_image render_float(obs_source_t *source)
{
	float_image out;
	const uint32_t width = obs_source_get_width(source);
	const uint32_t height = obs_source_get_height(source);
	if (!width || !height)
		return out;

	obs_enter_graphics();
	gs_texrender_t *target = gs_texrender_create(GS_RGBA32F, GS_ZS_NONE);
	gs_stagesurf_t *stage = gs_stagesurface_create(width, height, GS_RGBA32F);

	/* As libobs's own render loop does: the GL device starts with back-face culling on. */
	gs_begin_scene();
	gs_enable_depth_test(false);
	gs_set_cull_mode(GS_NEITHER);
	if (gs_texrender_begin(target, width, height)) {
		/* A cleared pixel reads as NaN: one the filter leaves undrawn shows as well. */
		vec4 clear_color;
		vec4_set(&clear_color, NAN, NAN, NAN, NAN);
		gs_clear(GS_CLEAR_COLOR, &clear_color, 0.0f, 0);
		gs_ortho(0.0f, float(width), 0.0f, float(height), -100.0f, 100.0f);
		gs_blend_state_push();
		gs_blend_function(GS_BLEND_ONE, GS_BLEND_ZERO);
		obs_source_video_render(source);
		gs_blend_state_pop();
		gs_texrender_end(target);
	}
	gs_end_scene();

	gs_stage_texture(stage, gs_texrender_get_texture(target));
	uint8_t *data = nullptr;
	uint32_t linesize = 0;
	if (gs_stagesurface_map(stage, &data, &linesize)) {
		out.width = width;
		out.height = height;
		out.rgba.resize(size_t(width) * height * 4);
		for (uint32_t y = 0; y < height; y++)
			memcpy(&out.rgba[size_t(y) * width * 4], data + size_t(y) * linesize,
			       size_t(width) * 4 * sizeof(float));
		gs_stagesurface_unmap(stage);
	}
	gs_stagesurface_destroy(stage);
	gs_texrender_destroy(target);
	obs_leave_graphics();
	return out;
}

size_t count_non_finite(const float_image &image)
{
	size_t n = 0;
	for (size_t i = 0; i < image.rgba.size(); i += 4)
		n += !(std::isfinite(image.rgba[i]) && std::isfinite(image.rgba[i + 1]) &&
		       std::isfinite(image.rgba[i + 2]) && std::isfinite(image.rgba[i + 3]));
	return n;
}

} // namespace robust
