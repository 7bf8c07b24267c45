#pragma once

/* "Align eyes": one frame read back on the graphics thread, the eyes' vertical disparity measured
 * on a thread of its own, the orientation settings set through the host. */

#include <obs-module.h>

namespace lensfold {

struct lensfold_data;

/* Starts the measurement when the sheet's button asked for a frame. Graphics thread. */
void take_alignment_frame(lensfold_data *filter, gs_texture_t *texture);

} // namespace lensfold
