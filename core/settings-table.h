/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* The filter's settings, one row each, in the order of its property sheet. The plug-in builds its
 * sheet and its defaults from the rows; the converter its options (named after the keys, with '-'
 * for '_'), their --help lines and its checks of values. Plain data, and layout_of() to read the
 * layout from a settings object, so that the converter and the recording module use the table
 * without the plug-in. */

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace lensfold {

/* The numbers the filter, and fisheye.effect (its PROJECTION_ and SAMPLING_ constants, which a
 * unit test holds to these), give the lists' choices: each item of a list names its own. */
enum input_format_kind : int32_t { format_fisheye = 0, format_erp = 1, format_flat = 2 };
enum eye_layout_kind : int32_t { layout_stereo = 0, layout_mono = 1 };
enum lens_projection_kind : int32_t {
	projection_equidistant = 0,
	projection_equisolid = 1,
	projection_stereographic = 2
};
enum calibration_view_kind : int32_t { calibration_off = 0, calibration_circles = 1, calibration_overlay = 2 };
/* Balanced, the default, is the effect's zero, the value of its "sampling" before the filter sets it. */
enum sampling_kind : int32_t { sampling_balanced = 0, sampling_fast = 1, sampling_sharp = 2 };

/* The rows' positions in settings_table, by which code names a setting. */
enum class setting_id : uint8_t {
	vformat,
	sformat,
	rotation,
	left_center_x,
	left_center_y,
	left_diameter,
	left_fov,
	right_center_x,
	right_center_y,
	right_diameter,
	right_fov,
	lenses_swapped,
	output_size,
	eye_height,
	detail,
	projection,
	left_yaw,
	left_pitch,
	left_roll,
	right_yaw,
	right_pitch,
	right_roll,
	calibration_view,
	detect_circles,
	align_eyes,
	align_eyes_lenses,
	align_status,
	sampling,
	mesh_export_path,
	mesh_export_typed,
	export_mesh,
	export_status,
	fit_canvas,
	canvas_status,
	renderer_status,
	count
};

enum class setting_kind : uint8_t {
	list,      /* a string out of items: a drop-down (OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_STRING) */
	number,    /* a double: a float scroller */
	integer,   /* an integer: an int slider */
	toggle,    /* a bool: a check box */
	size_list, /* an integer out of a list the sheet fills (OBS_COMBO_FORMAT_INT); range for the converter */
	save_path, /* a file to write (OBS_PATH_FILE_SAVE); items are the file types its dialog offers */
	text,      /* a string typed in (OBS_TEXT_DEFAULT) */
	button,    /* no stored value */
	status,    /* no stored value: an info line (OBS_TEXT_INFO), hidden until it has news */
};

/* The input a setting applies to: the sheet hides it for any other. */
enum class setting_scope : uint8_t {
	any,
	fisheye,        /* fisheye input */
	fisheye_stereo, /* fisheye input in stereo: the right lens */
	eyes,           /* fisheye or ERP input: eyes, not a flat picture */
	square_eyes,    /* fisheye or ERP input with square eyes chosen */
};

/* What else on the sheet follows a change of the setting. */
enum class setting_reaction : uint8_t {
	nothing,
	layout,    /* what applies and the detail level's sizes */
	mesh_path, /* the other of the two mesh path fields */
};

enum class default_from : uint8_t {
	nothing,            /* none declared: "", 0.0 or 0 */
	value,              /* number, or text */
	first_detail_level, /* the key of the first detail level */
	home_directory,     /* text, a file name, in the user's home directory */
};

struct setting_default {
	default_from from;
	double number;
	const char *text;
};

/* A list's value with its label, and the number the filter gives it (the kinds above; 0 for the
 * detail levels, which have their own table); a file type of a path, its filter text
 * ("Name (*.ext)") with the extension added to a name that has none. */
struct setting_item {
	const char *label;
	const char *value;
	int32_t number = 0;
};

struct setting_range {
	double min, max, step;
};

struct setting_row {
	setting_id id;
	const char *key;
	const char *label;
	setting_kind kind;
	setting_range range;                 /* number and integer */
	std::span<const setting_item> items; /* list and save_path; the detail level's values only */
	setting_default initial;
	setting_scope scope;
	setting_reaction reaction;
	const char *description; /* the sheet's tooltip */
	const char *help;        /* the converter's option's line in --help; null without an option */
};

extern const std::array<setting_row, size_t(setting_id::count)> settings_table;

inline const setting_row &setting(setting_id id)
{
	return settings_table[size_t(id)];
}

inline const char *setting_key(setting_id id)
{
	return settings_table[size_t(id)].key;
}

/* A list, number or integer: a value the converter takes as an option and checks. */
constexpr bool is_value_setting(setting_kind kind)
{
	return kind == setting_kind::list || kind == setting_kind::number || kind == setting_kind::integer ||
	       kind == setting_kind::toggle || kind == setting_kind::size_list;
}

/* Whether the settings object holds a value under the key (buttons and the status hold none). */
constexpr bool is_stored_setting(setting_kind kind)
{
	return kind != setting_kind::button && kind != setting_kind::status;
}

/* The row with this key (compared exactly), or null. */
const setting_row *find_setting(const char *key);

/* The position of value among the row's items (compared exactly), or -1. */
int32_t setting_item_index(const setting_row &row, const char *value);

/* The number of the row's item with this value (compared exactly); for any other value that of
 * the row's default, or of its first item when it declares none (a missing setting reads as ""). */
int32_t setting_item_number(const setting_row &row, const char *value);

/* The input format and the output layout that the "vformat" and "sformat" values describe:
 * "erp" and "2D" exactly, any other vformat fisheye; "mono" exactly, any other sformat stereo. */
struct input_layout {
	bool fisheye, erp, flat, mono;
};

input_layout layout_of(const char *vformat, const char *sformat);

/* What the mesh export adds to a file path: the mesh file type's extension (".obj") when the
 * path's file name has none, else nothing. The filter's export and the converter agree on it. */
const char *mesh_extension_for(const char *path);

} // namespace lensfold
