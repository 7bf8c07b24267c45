/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The alignment's side of the filter's settings: the lenses the settings describe, the
 * orientation settings a result stores and its summary line. Plain C++ without OpenCV, so that
 * the plug-in has them without loading the alignment itself. */

#include "eye-align.h"
#include "settings-table.h"

#include <cmath>
#include <cstdio>

namespace lensfold {

const char *eye_alignment_unavailable(const input_layout &layout)
{
	if (layout.erp)
		return "the input is set to 180-degree ERP, whose eyes are already unwarped: the alignment measures "
		       "two fisheye lens pictures (set the video format to fisheye)";
	if (layout.flat)
		return "the input is set to 2D, which holds no lens pictures to measure";
	if (layout.mono)
		return "the output is set to mono: one eye has no other to be aligned with (set the stereo format to "
		       "stereo)";
	return nullptr;
}

eye_align_lenses lenses_from_settings(const std::function<double(const char *key)> &number,
				      const std::function<const char *(const char *key)> &text,
				      const std::function<bool(const char *key)> &toggle, eye_align_share &share)
{
	auto value = [&](setting_id id) {
		return number(setting_key(id));
	};
	/* The filter reads the fields of view as integers. */
	auto whole = [&](setting_id id) {
		return std::trunc(number(setting_key(id)));
	};
	eye_align_lenses l{};
	l.left = {value(setting_id::left_center_x), value(setting_id::left_center_y), value(setting_id::left_diameter),
		  whole(setting_id::left_fov),      value(setting_id::left_yaw),      value(setting_id::left_pitch),
		  value(setting_id::left_roll)};
	l.right = {value(setting_id::right_center_x), value(setting_id::right_center_y),
		   value(setting_id::right_diameter), whole(setting_id::right_fov),
		   value(setting_id::right_yaw),      value(setting_id::right_pitch),
		   value(setting_id::right_roll)};
	/* Swapped lenses: each lens's circle lies half a frame off its setting, as the filter draws it. */
	if (toggle(setting_key(setting_id::lenses_swapped))) {
		l.left.center_x += 0.5;
		l.right.center_x -= 0.5;
	}
	l.rotation_degrees = value(setting_id::rotation);
	/* Any other value is the first item, as the filter takes it. */
	const int32_t projection =
		setting_item_index(setting(setting_id::projection), text(setting_key(setting_id::projection)));
	l.projection = projection < 0 ? 0 : projection;
	const int32_t chosen = setting_item_index(setting(setting_id::align_eyes_lenses),
						  text(setting_key(setting_id::align_eyes_lenses)));
	share = chosen == 1 ? eye_align_share::right_only : eye_align_share::split;
	l.layout = layout_of(text(setting_key(setting_id::vformat)), text(setting_key(setting_id::sformat)));
	return l;
}

std::array<eye_turn_setting, 6> orientation_settings(const eye_alignment &a)
{
	return {{{setting_key(setting_id::left_yaw), a.left.yaw_degrees},
		 {setting_key(setting_id::left_pitch), a.left.pitch_degrees},
		 {setting_key(setting_id::left_roll), a.left.roll_degrees},
		 {setting_key(setting_id::right_yaw), a.right.yaw_degrees},
		 {setting_key(setting_id::right_pitch), a.right.pitch_degrees},
		 {setting_key(setting_id::right_roll), a.right.roll_degrees}}};
}

std::string eye_alignment_summary(const eye_alignment &a)
{
	char text[512];
	snprintf(text, sizeof(text),
		 "%d pairs of %d points; vertical disparity median %.2f px, 90 %% %.2f px before, median %.2f "
		 "px, 90 %% %.2f px after; right lens against left: yaw %.3f, pitch %.3f, roll %.3f degrees",
		 a.matches, a.candidates, a.before.median_px, a.before.p90_px, a.after.median_px, a.after.p90_px,
		 a.relative.yaw_degrees, a.relative.pitch_degrees, a.relative.roll_degrees);
	return text;
}

} // namespace lensfold
