/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* "Align eyes": one frame read back on the graphics thread, the eyes' vertical disparity measured
 * on a thread of its own, the orientation settings set through the host. The measurement is
 * OpenCV's work, in a module of its own (lensfold-eye-align.so) that the first click loads, so
 * that OpenCV and what it pulls in stay out of every OBS process that never aligns. */

#include <obs-module.h>

#include <cstddef>

namespace lensfold {

struct lensfold_data;

/* Loads the alignment module from the folder "lensfold" beside this plug-in's own file, once.
 * Returns false, with a sentence for the sheet in why and a log line, when it is missing or
 * cannot be loaded. UI thread. */
bool load_eye_alignment(char *why, size_t size);

/* Starts the measurement when the sheet's button asked for a frame. Graphics thread. */
void take_alignment_frame(lensfold_data *filter, gs_texture_t *texture);

} // namespace lensfold
