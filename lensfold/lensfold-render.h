#pragma once

/* Per-frame drawing. */

#include <obs-module.h>

namespace lensfold {

struct lensfold_data;

void video_render(void *data, gs_effect_t *effect);
void draw_eyes(lensfold_data *filter, const char *technique_name);

} // namespace lensfold
