/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* --align-eyes: the orientation settings that remove the vertical disparity between the lenses
 * of INPUT, printed as settings for --settings. */

#include "frames.h"
#include "options.h"

#include <obs.h>

/* Measures on the picture (the first of a sequence), or on a few frames spread over a video, with the lens settings
 * given (settings: the filter's, as built from the command line); prints the six orientation
 * settings as JSON on stdout and a summary on stderr. Returns an exit status. */
int align_eyes_of(const convert_options &opts, const frame_plan &plan, obs_data_t *settings);
