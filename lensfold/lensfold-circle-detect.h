/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* "Detect lens circles": one frame read back on the graphics thread, fitted on a thread of its own. */

#include <obs-module.h>

namespace lensfold {

struct lensfold_data;

/* Starts the fit when the sheet's button asked for a frame. Graphics thread. */
void take_detection_frame(lensfold_data *filter, gs_texture_t *texture);

} // namespace lensfold
