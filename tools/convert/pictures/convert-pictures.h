/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* Pictures and sequences through the filter: each input picture shown in the picture source,
 * rendered with the filter and written as a PNG file, with a progress line for a sequence. */

#include "frames.h"
#include "options.h"

#include <obs.h>

/* Converts the plan's frames through source, which carries filter; exports the mesh after the
 * first (also when no picture is written). Returns an exit status; on failure the output
 * directories it made and left empty are removed. */
int convert_pictures(const convert_options &opts, const frame_plan &plan, obs_source_t *source, obs_source_t *filter);
