#pragma once

/* Which pictures to convert and where each result goes. */

#include <string>
#include <vector>

struct frame {
	std::string input;
	std::string output; /* empty when no picture is written (only a mesh export) */
};

struct frame_plan {
	std::vector<frame> frames;
	bool sequence = false; /* a pattern or a directory, even of one frame */
};

/* Lists the input frames (a picture, a printf pattern such as frames/%04d.png, or a directory
 * of pictures in name order) and names their outputs (a .png file for a picture; a directory
 * or a pattern for a sequence). An empty output names none. Creates an output directory that
 * does not exist. Returns an exit status (exit_ok on success) and the reason. */
int plan_frames(const std::string &input, const std::string &output, frame_plan &plan, std::string &error);

/* Whether the directory that would hold path exists and is writable; sets the reason if not. */
bool output_directory_writable(const std::string &path, std::string &error);
