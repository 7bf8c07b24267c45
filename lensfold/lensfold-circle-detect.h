#pragma once

/* "Detect lens circles": one frame read back on the graphics thread, fitted on a thread of its own. */

#include <obs-module.h>

namespace lensfold {

struct lensfold_data;

void request_circle_detection(lensfold_data *filter);
void take_detection_frame(lensfold_data *filter, gs_texture_t *texture);
void end_circle_detection(lensfold_data *filter);

} // namespace lensfold
