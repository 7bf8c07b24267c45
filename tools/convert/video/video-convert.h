/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* A video file through the filter: each decoded frame shown in the picture source, rendered with
 * the lensfold filter and encoded, with the input's timestamps, into a VR180 video file. */

#include "options.h"

#include <obs.h>

#include <functional>
#include <string>

/* Converts input to output (.mp4 or .mkv) through source, which carries filter. first_frame
 * runs once the first frame is shown (for the mesh export) and returns an exit status.
 * release_host, when given, is called once the frames need libobs no more (the CPU engine has
 * the filter's mapping, or they are kept as decoded), before they run: it releases source and
 * filter and shuts libobs down, so that its renderer and the module do not stay resident through
 * the conversion's peak. Returns an exit status; on failure nothing is left under output's name or
 * beside it. */
int convert_video(const convert_options &opts, const std::string &input, const std::string &output,
		  obs_source_t *source, obs_source_t *filter, const std::function<int()> &first_frame,
		  const std::function<void()> &release_host = {});
