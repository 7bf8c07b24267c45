/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Colour spaces. The filter only moves pixels, so it renders in its target's colour space and
 * reports that same space: HDR and extended-range pictures stay in float from the target to the
 * output, and libobs converts the output wherever its consumer wants another space. */

#include "lensfold-color.h"
#include "lensfold.h"
#include "lensfold-render.h"
#include "render-target.h"

#include <graphics/vec4.h>

namespace lensfold {

namespace {

/* Every space libobs 29 has, SDR first as libobs's own filters list them: the filter carries
 * each one unchanged. */
constexpr gs_color_space carried_spaces[] = {GS_CS_SRGB, GS_CS_SRGB_16F, GS_CS_709_EXTENDED, GS_CS_709_SCRGB};

} // namespace

gs_color_space target_color_space(const lensfold_data *filter)
{
	obs_source_t *target = filter_target_for_color(filter->context);
	if (!target)
		return GS_CS_SRGB;
	return obs_source_get_color_space(target, OBS_COUNTOF(carried_spaces), carried_spaces);
}

gs_color_space video_get_color_space(void *data, size_t, const gs_color_space *)
{
	return target_color_space(static_cast<const lensfold_data *>(data));
}

bool enter_frame_color(lensfold_data *filter)
{
	filter->frame_space = target_color_space(filter);
	/* An SDR frame is drawn into an 8-bit picture (for a float consumer libobs draws it into one
	 * and converts it itself), and there the filter samples and writes sRGB-encoded values as
	 * they are, with libobs's linear-sRGB rendering off for its target too, as libobs turns it
	 * off for a filter that does not declare it understands sRGB. A float frame follows libobs's setting, as libobs's
	 * filters do: its textures are not sRGB, so sampling and writing are the same either way,
	 * and the setting passes on to the target's own drawing. */
	filter->frame_linear = gs_get_color_space() != GS_CS_SRGB && gs_get_linear_srgb();
	return gs_set_linear_srgb(filter->frame_linear);
}

void leave_frame_color(bool previous_linear_srgb)
{
	gs_set_linear_srgb(previous_linear_srgb);
}

void set_filter_image(const lensfold_data *filter, gs_texture_t *texture)
{
	gs_eparam_t *image = gs_effect_get_param_by_name(filter->effect, "image");
	if (filter->frame_linear)
		gs_effect_set_texture_srgb(image, texture);
	else
		gs_effect_set_texture(image, texture);
}

bool enable_linear_writes(const lensfold_data *filter)
{
	if (!filter->frame_linear)
		return false;
	const bool previous = gs_framebuffer_srgb_enabled();
	gs_enable_framebuffer_srgb(true);
	return previous;
}

void restore_writes(const lensfold_data *filter, bool previous)
{
	if (filter->frame_linear)
		gs_enable_framebuffer_srgb(previous);
}

gs_texrender_t *fit_input_copy(gs_texrender_t *copy, gs_color_space space)
{
	const gs_color_format format = gs_get_format_from_space(space);
	if (copy && gs_texrender_get_format(copy) != format) {
		gs_texrender_destroy(copy);
		copy = nullptr;
	}
	return copy ? copy : gs_texrender_create(format, GS_ZS_NONE);
}

bool begin_input_copy(gs_texrender_t *copy, uint32_t width, uint32_t height, gs_color_space space)
{
	if (space == GS_CS_SRGB)
		return gs_texrender_begin(copy, width, height);
	return gs_texrender_begin_with_color_space(copy, width, height, space);
}

gs_texrender_t *sdr_detection_copy(gs_texture_t *texture, gs_color_space space)
{
	const uint32_t width = gs_texture_get_width(texture), height = gs_texture_get_height(texture);
	gs_texrender_t *copy = gs_texrender_create(GS_RGBA, GS_ZS_NONE);
	if (!copy || !width || !height || !gs_texrender_begin(copy, width, height)) {
		gs_texrender_destroy(copy);
		return nullptr;
	}

	/* SDR white at 1.0 (scRGB has it at the SDR white level, 1.0 being 80 nits), encoded to sRGB
	 * as an SDR source's picture is, clipped above. A host that never set its levels reports 0:
	 * then OBS's default of 300 nits. */
	const float white = obs_get_video_sdr_white_level();
	const float multiplier = space == GS_CS_709_SCRGB ? 80.0f / (white > 0.0f ? white : 300.0f) : 1.0f;
	gs_effect_t *effect = obs_get_base_effect(OBS_EFFECT_DEFAULT);
	gs_effect_set_texture(gs_effect_get_param_by_name(effect, "image"), texture);
	gs_effect_set_float(gs_effect_get_param_by_name(effect, "multiplier"), multiplier);

	begin_replacing_draw(width, height);
	const bool previous = gs_framebuffer_srgb_enabled();
	gs_enable_framebuffer_srgb(true);
	while (gs_effect_loop(effect, "DrawMultiply"))
		gs_draw_sprite(texture, 0, width, height);
	gs_enable_framebuffer_srgb(previous);
	gs_blend_state_pop();
	gs_texrender_end(copy);
	return copy;
}

} // namespace lensfold
