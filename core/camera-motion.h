/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* The camera's turn measured from the pictures of a dual-fisheye video: points tracked in both
 * lens pictures from a key frame to each frame (the eye alignment's Shi-Tomasi corners and
 * pyramidal Lucas-Kanade, checked forward and back) become viewing directions through the
 * filter's lens model, and a robust fit gives the rotation between the two frames. Measuring
 * against a key frame rather than the frame before keeps the error from adding up frame by
 * frame: it adds up only where a new key frame is taken, when too few of the key frame's points
 * are left in view. Plain C++ on OpenCV; no exception leaves it. */

#include "camera-path.h"
#include "eye-align.h"

#include <cstdint>
#include <string>

namespace lensfold {

/* A grey picture of the whole frame (both lenses), row 0 at the top, at any scale of the frame
 * the lens settings describe. */
struct motion_picture {
	const uint8_t *pixels;
	uint32_t width, height, stride_bytes;
};

struct camera_tracker;

/* What a frame's measurement found. */
struct motion_step {
	quat orientation;   /* camera to world, the world being the first frame's camera */
	int32_t points = 0; /* pairs of directions the rotation fits */
	bool key = false;   /* the frame became a key frame */
	bool lost = false;  /* too few points: the turn since the frame before taken as none */
};

/* A tracker for frames of one size; null with the reason when the lens settings describe no lens
 * picture in it. */
camera_tracker *camera_tracker_create(const eye_align_lenses &lenses, uint32_t width, uint32_t height,
				      std::string &error);
/* Measures the next frame. False with the reason only on an internal failure. */
bool camera_tracker_add(camera_tracker *t, const motion_picture &picture, motion_step &step, std::string &error);
void camera_tracker_destroy(camera_tracker *t);

/* The working height of the measurement: frames are scaled to it first. */
constexpr uint32_t motion_working_height = 540;

} // namespace lensfold
