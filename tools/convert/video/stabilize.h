/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* --stabilize: the first of two passes over a video. The camera's orientation is measured at
 * every frame from the pictures (lensfold's camera motion), smoothed over the whole clip, and
 * each frame's correction turns both lenses alike in the second pass, the conversion. Every
 * process of a conversion in segments measures the whole clip again and gets the same path (the
 * measurement is deterministic), then applies its own frames' part of it. */

#include "camera-path.h"
#include "eye-align.h"
#include "options.h"

#include <obs.h>

#include <cstdint>
#include <string>
#include <vector>

struct stabilisation {
	std::vector<int64_t> pts; /* the frames' times, the video input's time base, increasing */
	std::vector<lensfold::quat> measured;
	lensfold::stabilised_path path;
	lensfold::eye_align_lenses lenses; /* the filter's, whose orientation each frame turns */
};

/* The measuring pass over input with the filter's settings, and the smooth path. Returns an exit
 * status, having reported what failed, and a summary of the path on success. */
int measure_stabilisation(const convert_options &opts, const std::string &input, obs_source_t *filter,
			  stabilisation &out);

/* The orientation settings (six keys) that show frame pts stabilised: each lens's own
 * orientation composed with the frame's correction. For the libobs engine. */
void stabilised_settings(const stabilisation &s, int64_t pts, obs_data_t *settings);

/* The frame's correction as a matrix (row-major), taking an output direction to the camera's
 * direction it shows, before each lens's own orientation. For the CPU engine's grid. */
void stabilised_rotation(const stabilisation &s, int64_t pts, float rotation[9]);

/* The orientation a camm track gives for frame pts (type 0, angle-axis in radians, camm's axes:
 * x right, y up, z backward): the camera against the smooth path, which a player that stabilises
 * as it plays takes out. */
void camm_orientation(const stabilisation &s, int64_t pts, float angle_axis[3]);
