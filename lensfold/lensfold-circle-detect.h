#pragma once

/* "Detect lens circles": one frame read back on the graphics thread, fitted on a thread of its own. */

#include <obs-module.h>

namespace lensfold {

struct lensfold_data;

/* The sheet's button: the next render takes the frame. */
bool detect_circles_clicked(obs_properties_t *props, obs_property_t *property, void *data);
void take_detection_frame(lensfold_data *filter, gs_texture_t *texture);

} // namespace lensfold
