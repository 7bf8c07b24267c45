/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* Which video streams of a file are the camera's picture, as the converter and the metadata writer
 * both take them: the main one is the largest picture, so that a camera's small proxy track is
 * never it, even first or marked as the default; a camera that stores each lens in a video track
 * of its own has a second one of the same size and rate beside it. */

extern "C" {
#include <libavformat/avformat.h>
}

#include <functional>

struct video_streams {
	int main = -1; /* the main video, or with two lens tracks the first of them (the left half) */
	int lens = -1; /* the second lens track, or -1 */
};

/* Among the streams usable(stream) takes (null: all; cover pictures never), the largest picture;
 * among equals preferred (FFmpeg's choice, which weighs the default track) when it is one of
 * them, else the first. Two tracks of one size and rate are the lenses; more alike tell no pair
 * apart, and the main one stands alone. */
video_streams find_video_streams(const AVFormatContext *format, int preferred,
				 const std::function<bool(const AVStream *)> &usable = nullptr);
