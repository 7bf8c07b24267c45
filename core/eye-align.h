/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* Measuring the vertical disparity between the two lenses of a dual-fisheye picture, and the
 * orientation settings that remove it. Plain C++ on OpenCV without libobs, so that it runs on a
 * copied frame off the video thread, in the converter and in tests.
 *
 * Points of the left lens picture are found again in the right one, each pair turned into two
 * viewing directions through the lens model of the current settings. Two lenses side by side see
 * a point along one plane through the baseline (the eyes' x axis): whatever its distance, only
 * its horizontal parallax differs. The turn that brings every pair back into its plane is the
 * alignment; what is left out of the plane is the residual vertical disparity. */

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "settings-table.h"

namespace lensfold {

/* A lens as the filter's settings describe it: centre x as a fraction of the frame width, y of
 * its height, diameter of its height; field of view and orientation in degrees. */
struct eye_align_lens {
	double center_x, center_y, diameter;
	double fov_degrees;
	double yaw_degrees, pitch_degrees, roll_degrees;
};

/* As the filter numbers them: 0 equidistant, 1 equisolid, 2 stereographic. */
struct eye_align_lenses {
	eye_align_lens left, right;
	double rotation_degrees; /* "fisheye_rotation_degrees": turns both lens pictures */
	int32_t projection;
	input_layout layout; /* the alignment measures two lens pictures for two eyes */
};

/* Why the alignment cannot apply to a layout (ERP or 2D input, mono output), a sentence without a
 * trailing full stop; null for dual-fisheye stereo. The sheet's button and the converter refuse
 * with it before reading a frame. */
const char *eye_alignment_unavailable(const input_layout &layout);

/* How the measured turn is shared: half to each lens (so that neither tilts the horizon, the
 * baseline taken midway between them), or all of it to the right lens (the left one kept). */
enum class eye_align_share : uint8_t { split, right_only };

/* The lenses and the share as the filter's settings give them, read through the settings table's
 * keys: number(key) a number or integer setting's value (as stored, or its default), text(key) a
 * list's, toggle(key) a check box's. The plug-in reads its instance's settings, the converter the
 * settings it built. */
eye_align_lenses lenses_from_settings(const std::function<double(const char *key)> &number,
				      const std::function<const char *(const char *key)> &text,
				      const std::function<bool(const char *key)> &toggle, eye_align_share &share);

/* A picture: 8-bit RGBA (alpha ignored) or grey, row 0 at the top. */
struct eye_align_picture {
	const uint8_t *pixels;
	uint32_t width, height, stride_bytes;
	uint32_t channels; /* 4 or 1 */
};

struct eye_turn {
	double yaw_degrees, pitch_degrees, roll_degrees;
};

/* Vertical disparity of the pairs used, in eye pixels of the first frame (180 degrees / frame
 * height, the eye's own pixels at detail level 1): median and 90th percentile of its size. */
struct eye_disparity {
	double median_px, p90_px;
};

/* Why an alignment found nothing: the settings do not describe two lens pictures for two eyes
 * (the layout, the circles), or the pictures do not give enough to measure (too small, too little
 * detail, no stereo pair), or the measurement itself failed (an exception of OpenCV). */
enum class eye_align_refusal : uint8_t { none, settings, picture, failure };

struct eye_alignment {
	bool found;                /* false: reason says why, and nothing else is set */
	eye_align_refusal refused; /* none when found */
	std::string reason;        /* a sentence without a trailing full stop */
	eye_turn left, right;      /* the orientation settings to store: the current ones with the turn added */
	eye_turn relative;         /* the right lens's turn against the left, as measured */
	eye_disparity before;      /* with the current settings */
	eye_disparity after;       /* with the new ones */
	int32_t matches;           /* pairs used */
	int32_t candidates;        /* points looked for */
	int32_t frames;            /* frames measured */
};

/* The six orientation settings a result stores, by key, left lens first. */
struct eye_turn_setting {
	const char *key;
	double degrees;
};
std::array<eye_turn_setting, 6> orientation_settings(const eye_alignment &a);

/* The frames to measure together, one per call: false when there is none left. A picture given
 * stays valid until the next call. */
using eye_align_frames = std::function<bool(eye_align_picture &picture)>;

/* Measures the frames together (the pairs of all of them in one fit) and solves for the turn that
 * leaves only horizontal parallax, robust to wrong pairs. The layout is checked before the first
 * frame is asked for. The one way in to the measurement: nothing it calls throws past it, so an
 * exception of OpenCV (or a failed allocation) comes back as a refusal with its message, on the
 * plug-in's thread as in the converter. */
eye_alignment align_eyes(const eye_align_frames &frames, const eye_align_lenses &lenses,
			 eye_align_share share) noexcept;

/* The same on one picture. */
eye_alignment align_eyes(const eye_align_picture &picture, const eye_align_lenses &lenses,
			 eye_align_share share) noexcept;

/* The summary line of a result: "N pairs of M; vertical disparity median A px, 90 % B px before,
 * ... after; right against left: yaw ..., pitch ..., roll ... degrees". */
std::string eye_alignment_summary(const eye_alignment &a);

} // namespace lensfold
