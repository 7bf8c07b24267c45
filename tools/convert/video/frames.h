/* SPDX-License-Identifier: GPL-2.0-or-later */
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
	bool sequence = false;             /* a pattern or a directory, even of one frame */
	bool video = false;                /* one video file to one video file */
	std::vector<std::string> gaps;     /* missing numbers of a numbered sequence, e.g. "5 to 7" */
	std::vector<std::string> new_dirs; /* output directories to create, outermost first */
};

/* Lists the input frames (a picture, a printf pattern such as frames/%04d.png, or a directory
 * of pictures in name order) and names their outputs (a .png file for a picture; a directory
 * or a pattern for a sequence; a .mp4 or .mkv file for a video, the one frame of a video plan). An empty output names none. A name that exists is that file,
 * also when it holds a %. Inputs must be regular files; outputs regular files or new names,
 * never an input, and not read-only unless force. Creates nothing: the output directories that
 * do not exist yet are listed in new_dirs. Returns an exit status (exit_ok on success) and the
 * reason. */
int plan_frames(const std::string &input, const std::string &output, bool force, frame_plan &plan, std::string &error);

/* The same rules for the mesh file: a regular file or a new name, no input, no picture output
 * of the plan, not read-only unless force, in a directory that exists and is writable. */
int check_mesh_path(const std::string &path, const frame_plan &plan, bool force, std::string &error);
/* The same for another file written beside the output, named what in the reason ("the motion
 * file"). */
int check_side_file(const std::string &path, const std::string &what, const frame_plan &plan, bool force,
		    std::string &error);

/* The same rules for a video file to be replaced by a copy of itself: a readable regular file of
 * a container the metadata goes into, in a writable directory, not read-only unless force. */
int check_in_place(const std::string &path, bool force, std::string &error);

/* Creates the plan's new output directories, just before the first file is written into them.
 * Returns an exit status. */
int create_output_directories(const frame_plan &plan, std::string &error);
/* Removes those of them that are still empty, after a run that failed. */
void remove_empty_new_directories(const frame_plan &plan);
