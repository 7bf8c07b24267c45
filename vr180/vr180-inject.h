#pragma once

/* Writing the VR180 metadata into an existing MP4 or Matroska file without re-encoding: every
 * stream the container takes is copied packet for packet into a new file, with its tags,
 * dispositions and the file's chapters, and the video stream gets the metadata. */

#include "vr180-metadata.h"

#include <string>
#include <vector>

/* The container for a file name: "mp4" or "matroska", or "" when it is none the metadata is
 * written into. */
std::string video_container(const std::string &path);

/* Opens file for format's muxer (a container video_container names) and writes the header with
 * the options that keep the spherical metadata and, for MP4, put the index at the front. Returns
 * "" or the reason. */
std::string start_vr180_file(AVFormatContext *format, const std::string &file, const std::string &container);

enum class inject_status {
	done,
	bad_input,       /* unreadable, not a video, no video stream */
	bad_output,      /* the copy could not be written, or read back differently */
	already_present, /* the video stream has a spherical projection already; nothing written */
};

struct inject_request {
	std::string input;
	std::string output; /* the final name, in a container video_container names; the input itself
			     * to replace it */
	eye_layout layout = eye_layout::stereo;
	bool force = false; /* replace spherical metadata already present */
};

/* Copies the input into a temporary file beside the output (an atomic write, so that
 * abandon_atomic_writes() removes it; temporaries that killed runs left for that output are
 * removed first), reads the copy back to check its streams and packet counts, puts it on the
 * disk and renames it over the output (the file a symbolic link names). The input is never written. Streams the container
 * cannot hold are left out, each with a notice. Returns the outcome and, unless done, the
 * reason. */
inject_status inject_vr180_metadata(const inject_request &request, std::vector<std::string> &notices,
				    std::string &error);
