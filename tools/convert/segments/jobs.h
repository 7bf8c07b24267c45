/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* --from, --to and --jobs before a video conversion starts: the range checked, and for --jobs N
 * the video's range split into N consecutive ranges, each converted by a process of its own (the
 * converter started again with --from, --to and -o) into a temporary segment beside the output,
 * then joined into it. A part that fails or is stopped fails the whole, and no file is left; a
 * stopped parent takes its parts with it. */

#include "frames.h"
#include "options.h"

/* In a part of --jobs (its environment says so): ends it with the parent that started it. Call
 * first in main, after interrupt_start. */
void follow_jobs_parent();

/* Returns an exit status when the run is over (the parent of --jobs, or a refused range), or -1
 * where the conversion is to go on with opts: a conversion of the whole or of one range. */
int run_segments(convert_options &opts, const frame_plan &plan);
