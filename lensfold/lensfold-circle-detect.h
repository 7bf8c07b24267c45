#pragma once

/* "Detect lens circles": one frame read back on the graphics thread, fitted on a thread of its own. */

#include <obs-module.h>

namespace lensfold {

struct lensfold_data;

void request_circle_detection(lensfold_data *filter);
void take_detection_frame(lensfold_data *filter, gs_texture_t *texture);
void end_circle_detection(lensfold_data *filter);

/* The texture as 8-bit sRGB RGBA rows in memory from bmalloc (the caller frees it), a float
 * picture brought to SDR first; null when the device cannot read it back. Graphics thread. */
uint8_t *read_back_rgba(lensfold_data *filter, gs_texture_t *texture, uint32_t &width, uint32_t &height,
			uint32_t &stride);

} // namespace lensfold
