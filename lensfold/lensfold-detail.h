/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* Detail levels, the size rule and the geometry of the eyes that the tick computes from them. */

#include <obs-module.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace lensfold {

struct lensfold_data;

struct detail_level {
	const char *key;
	float core_scale;
	float output_scale;
	float core_fov_fraction;
};

/* Twelve slots: the six levels, then empty rows. An unknown "detail" setting selects slot 7. */
constexpr size_t detail_level_count = 6;
constexpr int32_t unknown_detail_index = 7;
extern const std::array<detail_level, 12> detail_levels;
/* What the property sheet calls levels 0 to 5. */
extern const std::array<const char *, detail_level_count> detail_level_texts;

/* Where and how large the eyes are drawn: the output's size, the full-density core's, the field
 * the core carries, and the layout. The tick computes it from the base size and the settings; the
 * mesh, the render and the export all read it. */
struct frame_geometry {
	int32_t out_width;
	int32_t out_height;
	int32_t core_width;
	int32_t core_height;
	float core_angle_degrees;
	bool second_eye; /* stereo: a right eye is drawn beside the left */
	bool input_2d;   /* plain 2D video: one eye as wide as the output */
};

int32_t scaled_length(int32_t base, float factor, bool round_to_16);

/* The field the core of a level carries on each axis, in degrees. */
float core_angle_degrees(int32_t detail);

/* How large the eyes are before the detail level shrinks them: as the input gives them, or square
 * at a height. */
struct output_choice {
	bool square_eyes;
	int32_t eye_height; /* square eyes: their height; 0 or less: as high as the lenses resolve */
	/* The finest lens: the largest circle diameter (a fraction of the input height) per radian of
	 * its field of view, over the lenses drawn. */
	float diameter_per_radian;
};

/* The height of an eye whose centre keeps the lens picture's density (for an equidistant lens,
 * pixels per degree as at the circle's centre): 180 degrees at the finest lens's density, rounded
 * up to a multiple of 16; 0 without a lens. */
int32_t lens_resolved_height(const output_choice &choice, uint32_t target_height);

/* The size the levels scale from, for a target of this size and a layout: the target's size,
 * except that in mono a UHD height counts as 1920 lines and a fisheye or ERP eye is square; with
 * square eyes chosen a fisheye or ERP eye is eye_height (or the lens-resolved height) on each
 * side, two side by side in stereo. */
void layout_base_size(uint32_t target_width, uint32_t target_height, bool mono, bool input_2d, int32_t &width,
		      int32_t &height, const output_choice &choice);

/* The geometry of a level for a base size: pure arithmetic, the rule the tick applies. */
frame_geometry detail_geometry(int32_t base_width, int32_t base_height, int32_t detail, bool mono, bool input_2d);

/* The base size for the filter context's target; false, leaving 0 x 0, when it has none. */
bool target_base_size(obs_source_t *context, bool mono, bool input_2d, int32_t &width, int32_t &height,
		      const output_choice &choice);

/* The geometry the last tick stored in the record. */
frame_geometry filter_geometry(const lensfold_data *filter);

/* The same as published for the property sheet's thread; with valid, whether there has been a
 * tick (until then the geometry is all zero). */
frame_geometry published_geometry(lensfold_data *filter, bool *valid = nullptr);

void video_tick(void *data, float seconds);

} // namespace lensfold
