/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* Per-frame drawing. */

#include "lensfold-remap.h"

#include <obs-module.h>

namespace lensfold {

struct lensfold_data;

void video_render(void *data, gs_effect_t *effect);

/* Registered by create(): "void calibration_frames(out int frames, out string view)", the frames
 * drawn with a calibration view so far and the last such view ("circles", "overlay"; "" before
 * any). */
void add_calibration_frames_proc(lensfold_data *filter);
/* Registered by create(): "void view_turn(in ptr rotation)", a host's turn of the view for the
 * frames it draws next (a stabilised video's, one a frame): rotation points to nine floats, the
 * row-major rotation taking an output direction to the camera's direction it shows, both lenses
 * alike; null turns it off. The fisheye eyes then evaluate the lens model per pixel (their
 * per-pixel techniques), so that a new turn costs nothing but the draw: the remap holds the
 * model for the settings' own directions only. Takes effect at the next draw. */
void add_view_turn_proc(lensfold_data *filter);
void draw_eyes(lensfold_data *filter, const char *technique_name);

/* An eye's lens as the eyes' draw sets it, for an input of this height over width: where its
 * picture lies in the input (for ERP and 2D input, its rectangle), its field of view, rotation
 * and turn. */
remap_lens drawn_lens(const lensfold_data *filter, bool right, float aspect);

/* Starts a draw that replaces a whole width x height target: cleared to transparent black, an
 * orthographic view of it, blending off (pushed: pop it when done). */
void begin_replacing_draw(uint32_t width, uint32_t height);

} // namespace lensfold
