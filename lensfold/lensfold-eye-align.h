#pragma once

/* "Align eyes": one frame read back on the graphics thread, the eyes' vertical disparity measured
 * on a thread of its own, the orientation settings set through the host. */

#include <obs-module.h>

namespace lensfold {

struct lensfold_data;

/* The sheet's button: the next render takes the frame. */
bool align_eyes_clicked(obs_properties_t *props, obs_property_t *property, void *data);
void take_alignment_frame(lensfold_data *filter, gs_texture_t *texture);

} // namespace lensfold
