/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* Colour spaces: the filter renders in its target's space and reports it. */

#include <obs-module.h>

namespace lensfold {

struct lensfold_data;

gs_color_space target_color_space(const lensfold_data *filter);
gs_color_space video_get_color_space(void *data, size_t count, const gs_color_space *preferred_spaces);
/* Chooses the frame's space and sRGB handling; returns libobs's linear-sRGB setting to restore. */
bool enter_frame_color(lensfold_data *filter);
void leave_frame_color(bool previous_linear_srgb);
/* Sets the effect's "image", sampled as linear light when the frame is. */
void set_filter_image(const lensfold_data *filter, gs_texture_t *texture);
/* Around the filter's own drawing: sRGB writes when the frame is linear. */
bool enable_linear_writes(const lensfold_data *filter);
void restore_writes(const lensfold_data *filter, bool previous);
/* The public path's copy of the input, of the format the space needs: copy, or a new one. */
gs_texrender_t *fit_input_copy(gs_texrender_t *copy, gs_color_space space);
bool begin_input_copy(gs_texrender_t *copy, uint32_t width, uint32_t height, gs_color_space space);
/* An 8-bit sRGB copy of a float picture, for the circle fit; the caller destroys it. */
gs_texrender_t *sdr_detection_copy(gs_texture_t *texture, gs_color_space space);

} // namespace lensfold
