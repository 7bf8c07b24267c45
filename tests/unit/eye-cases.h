/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* Stereo fisheye eyes of real frame shapes at the sizes the detail levels give them, worked out by
 * hand: shared by the lattice's tests (every point) and the vertex buffer's (where each eye lies). */

#include <cstdint>

namespace unit {

struct eye_case {
	const char *name;
	float angle; /* the core's angle, degrees */
	int32_t out_width, out_height, core_width, core_height;
	/* One eye: its width, its core's width and the core's top-left corner. */
	float eye_w, core_w, border_x, border_y;
};

/* Side by side an eye is half the output wide whatever the frame's shape, and its core half the
 * core width (rounded up), so both axes keep the input's density. */
inline constexpr eye_case side_by_side_eyes[] = {
	/* 3840 x 1920 at "2": output 3360 x 1680, core 1920 x 960. */
	{"3840x1920 detail 2", 90.0f, 3360, 1680, 1920, 960, 1680, 960, 360, 360},
	/* 3840 x 1920 at "1": the core fills the eye. */
	{"3840x1920 detail 1", 180.0f, 3840, 1920, 3840, 1920, 1920, 1920, 0, 0},
	/* 3840 x 2160 (UHD) at "1": two 1920 x 2160 eyes, each its own core. */
	{"UHD detail 1", 180.0f, 3840, 2160, 3840, 2160, 1920, 1920, 0, 0},
	/* UHD at "4": output 2592 x 1456, core 1920 x 1080. */
	{"UHD detail 4", 90.0f, 2592, 1456, 1920, 1080, 1296, 960, 168, 188},
	/* 3840 x 1920 at "6": 2192 x 1104, the output lengths rounded to 16 each on its own. */
	{"3840x1920 detail 6", 60.0f, 2192, 1104, 1280, 640, 1096, 640, 228, 232},
	/* DCI 4K at "5": core 1366 wide, so 683 an eye; the odd border pixel goes to the far side. */
	{"4096x2160 detail 5", 60.0f, 2752, 1456, 1366, 720, 1376, 683, 346, 368},
	/* An odd core, 541: borders of 209, the far edge points one pixel beyond the core. */
	{"odd core", 90.0f, 1920, 960, 1082, 541, 960, 541, 209, 209},
	/* An odd width at "1" splits at a half pixel. */
	{"1001x501 detail 1", 180.0f, 1001, 501, 1001, 501, 500.5f, 500.5f, 0, 0},
	{"1001x501 detail 2", 90.0f, 880, 448, 501, 251, 440, 251, 94, 98},
};

} // namespace unit
