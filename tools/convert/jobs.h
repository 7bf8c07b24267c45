#pragma once

/* --from, --to and --jobs before a video conversion starts: the range checked, and for --jobs N
 * the video's range split into N consecutive ranges, each converted by a child process (forked
 * before libobs starts) into a temporary segment beside the output, then joined into it. A child
 * that fails or is stopped fails the whole, and no file is left; a stopped parent takes its
 * children with it. */

#include "frames.h"
#include "options.h"

/* Returns an exit status when the run is over (the parent of --jobs, or a refused range), or -1
 * where the conversion is to go on with opts: a conversion of one range, or a child of --jobs,
 * whose opts now name its range and segment file. */
int run_segments(convert_options &opts, const frame_plan &plan);
