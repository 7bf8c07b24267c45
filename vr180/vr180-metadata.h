/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* The spherical video metadata that makes players and video sites show a file as VR180. */

extern "C" {
#include <libavformat/avformat.h>
}

#include <string>

enum class eye_layout {
	stereo, /* left and right eyes side by side */
	mono,   /* one 180-degree eye */
	flat,   /* 2D video: no spherical metadata */
};

/* Adds the layout's side data to a video stream before the header is written: the stereo mode
 * (MP4 st3d, Matroska StereoMode), left-right or mono (2D), and an equirectangular projection
 * cropped to the front half of the sphere (sv3d/equi, Matroska Projection). The MP4 muxer writes
 * them only when its "strict" option is "unofficial". Returns false when out of memory. */
bool add_vr180_metadata(AVStream *stream, eye_layout layout);

/* The MP4 muxer names libavformat as the source of the spherical metadata (the svhd box):
 * renames it lensfold in the written file, in place, at the same length. Returns "" or the
 * reason it could not be written. */
std::string name_metadata_source(const std::string &path);
