#pragma once

/* lensfold-convert --inject-metadata: the VR180 metadata written into a copy of a video file,
 * without libobs, the plug-in or an X display. */

#include "options.h"

/* Checks that only options of this mode are given and the paths, copies the input, prints the
 * written path. Returns an exit status. */
int inject_metadata(const convert_options &opts);
