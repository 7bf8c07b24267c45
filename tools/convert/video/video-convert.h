/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* A video file through the filter: each decoded frame shown in the picture source, rendered with
 * the lensfold filter and encoded, with the input's timestamps, into a VR180 video file. */

#include "options.h"
#include "video-input.h"

#include <obs.h>

#include <functional>
#include <string>
#include <thread>

/* A video's input opened on a thread of its own while libobs starts: probing the file takes as
 * long as a fraction of libobs's start-up, and needs nothing of it. convert_video takes it over;
 * left unused, it is waited for and closed. */
struct early_input {
	std::thread opening;
	video_input in;
	int status = 0;      /* an exit status */
	std::string message; /* why it could not be opened, as reported */
	~early_input()
	{
		if (opening.joinable())
			opening.join();
	}
};
void open_input_early(early_input &e, const convert_options &opts, const std::string &input);

/* Converts input to output (.mp4 or .mkv) through source, which carries filter. first_frame
 * runs once the first frame is shown (for the mesh export) and returns an exit status.
 * release_host, when given, is called once the frames need libobs no more (the CPU engine has
 * the filter's mapping, or they are kept as decoded), before they run: it releases source and
 * filter and shuts libobs down, so that its renderer and the module do not stay resident through
 * the conversion's peak. early, when given, is input opened ahead by open_input_early. Returns an
 * exit status; on failure nothing is left under output's name or beside it. */
int convert_video(const convert_options &opts, const std::string &input, const std::string &output,
		  obs_source_t *source, obs_source_t *filter, const std::function<int()> &first_frame,
		  const std::function<void()> &release_host = {}, early_input *early = nullptr);
