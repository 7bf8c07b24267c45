#pragma once

/* Per-frame drawing. */

#include <obs-module.h>

namespace lensfold {

struct lensfold_data;

void video_render(void *data, gs_effect_t *effect);
void draw_eyes(lensfold_data *filter, const char *technique_name);

/* Starts a draw that replaces a whole width x height target: cleared to transparent black, an
 * orthographic view of it, blending off (pushed: pop it when done). */
void begin_replacing_draw(uint32_t width, uint32_t height);

} // namespace lensfold
