#pragma once

/* The spherical video metadata that makes players and video sites show a file as VR180. */

extern "C" {
#include <libavformat/avformat.h>
}

enum class eye_layout {
	stereo, /* left and right eyes side by side */
	mono,   /* one 180-degree eye */
	flat,   /* 2D video: no spherical metadata */
};

/* Adds the layout's side data to a video stream before the header is written: a left-right
 * stereo mode (MP4 st3d, Matroska StereoMode) unless mono, and an equirectangular projection
 * cropped to the front half of the sphere (sv3d/equi, Matroska Projection). The MP4 muxer writes
 * them only when its "strict" option is "unofficial". Returns false when out of memory. */
bool add_vr180_metadata(AVStream *stream, eye_layout layout);
