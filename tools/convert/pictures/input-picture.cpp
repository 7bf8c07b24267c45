/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "input-picture.h"
#include "headless-obs.h"
#include "options.h"
#include "report.h"
#include "video-input.h"

#include <obs.hpp>

// Decodes one picture into a tightly packed RGBA buffer for measuring, with an exit status as the
// result. Stills are shown in a temporary libobs picture source and rendered back without the
// filter; videos are opened, read for one frame and closed again. Both report their own errors, so
// callers only pass the status on.
int read_input_picture(const std::string &path, bool allow_damaged, std::vector<uint8_t> &rgba, uint32_t &width,
		       uint32_t &height)
{
	OBSSourceAutoRelease input = create_picture_source();
	std::string warning, error;
	if (const int status = show_picture(input, path, allow_damaged, warning, error); status != exit_ok) {
		report(error);
		return status;
	}
	if (!wait_ticks(2)) {
		report("libobs's video thread stopped ticking");
		return exit_failed;
	}
	// The size is asked for only after the ticks, once libobs has had time to take the new
	// picture.
	width = obs_source_get_width(input);
	height = obs_source_get_height(input);
	if (!render_source(input, width, height, rgba)) {
		report("reading the picture of " + path + " back failed");
		return exit_failed;
	}
	if (!warning.empty())
		report("warning: " + warning);
	return exit_ok;
}

int first_video_frame(const std::string &path, bool allow_damaged, std::vector<uint8_t> &rgba, uint32_t &width,
		      uint32_t &height)
{
	video_input in;
	video_read_options reading;
	reading.allow_damaged = allow_damaged;
	std::string error;
	int status = open_video_input(in, path, reading, error);
	video_frame frame;
	if (status == exit_ok) {
		const int got = read_video_frame(
			in, frame, [](AVPacket *) { return true; }, error);
		// Zero means the stream ended without a frame, and error holds no text then; a negative
		// result comes with its reason in error.
		if (got <= 0) {
			error = path + (got == 0 ? " holds no video frames" : ": " + error);
			status = exit_input;
		}
	}
	if (status == exit_ok && !in.damage.empty())
		report("warning: " + path + " is damaged or truncated: " + in.damage +
		       "; its first frame is used as decoded");
	width = in.width;
	height = in.height;
	close_video_input(in);
	if (status != exit_ok)
		report(error);
	// The pixels live in the frame's own vector, so closing the input above leaves them intact,
	// and moving avoids copying a large picture.
	rgba = std::move(frame.rgba);
	return status;
}
