/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* Writing the VR180 metadata into an existing MP4 or Matroska file without re-encoding the video:
 * every stream the container takes is copied packet for packet into a new file (stream-copy.h),
 * with its tags, dispositions and the file's chapters, and the video stream gets the metadata. */

#include "stream-copy.h"
#include "vr180-mesh.h"
#include "vr180-metadata.h"

#include <string>
#include <vector>

/* The container for a file name: "mp4", "matroska" or "webm" (Matroska's subset for VP8, VP9
 * and AV1 video with Opus or Vorbis audio, which carries the same metadata), or "" when it is
 * none the metadata is written into. */
std::string video_container(const std::string &path);

/* Opens file for format's muxer (a container video_container names) and writes the header with
 * the options that keep the spherical metadata and, for MP4, put the index at the front; with a
 * mesh, the room its projection takes (reserve_mesh_room). Returns "" or the reason. */
std::string start_vr180_file(AVFormatContext *format, const std::string &file, const std::string &container,
			     mesh_projection *mesh = nullptr);

/* Once the file is complete and closed: the metadata's source named (MP4) and the mesh, if any,
 * put in place of the equirectangular projection. Returns "" or the reason. */
std::string finish_vr180_file(const std::string &file, const std::string &container,
			      const mesh_projection *mesh = nullptr);

enum class inject_status {
	done,
	bad_input,       /* unreadable, not a video, no video stream */
	bad_output,      /* the copy could not be written, or read back differently */
	already_present, /* the video stream has a spherical projection already; nothing written */
	refused,         /* the output container cannot take a stream as asked; another one can */
	damaged,         /* the input is truncated or damaged; nothing written */
};

struct inject_request {
	std::string input;
	std::string output; /* the final name, in a container video_container names; the input itself
			     * to replace it */
	eye_layout layout = eye_layout::stereo;
	mesh_projection mesh; /* a mesh projection instead of the equirectangular one */
	bool force = false;   /* replace spherical metadata already present */
	audio_choice audio = audio_choice::encode;
	bool allow_damaged = false; /* copy what a truncated input holds (with a notice) */
};

/* Copies the input into a temporary file beside the output (an atomic write, so that
 * abandon_atomic_writes() removes it; temporaries that killed runs left for that output are
 * removed first), reads the copy back to check its streams and packet counts, puts it on the
 * disk and renames it over the output (the file a symbolic link names). The input is never
 * written. Audio the container cannot hold is encoded (or refused, as request.audio says); other
 * streams it cannot hold are left out, each with a notice. A truncated input is refused unless
 * allowed; then what it holds is copied, with a notice. Returns the outcome and, unless done, the
 * reason. */
inject_status inject_vr180_metadata(const inject_request &request, std::vector<std::string> &notices,
				    std::string &error);
