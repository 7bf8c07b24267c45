/* The filter's settings: property sheet, defaults, and their translation into the record. */

#include "lensfold.h"
#include "constants.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <unistd.h>

namespace {

/* clang-format off */
#define S_VFORMAT                  "vformat"
#define S_SFORMAT                  "sformat"
#define S_LEFT_CENTER_X            "left_circle_center_x"
#define S_LEFT_CENTER_Y            "left_circle_center_y"
#define S_LEFT_DIAMETER            "left_circle_diameter"
#define S_RIGHT_CENTER_X           "right_circle_center_x"
#define S_RIGHT_CENTER_Y           "right_circle_center_y"
#define S_RIGHT_DIAMETER           "right_circle_diameter"
#define S_LEFT_FOV                 "left_fov_degrees"
#define S_RIGHT_FOV                "right_fov_degrees"
#define S_ROTATION                 "fisheye_rotation_degrees"
#define S_DETAIL                   "detail"
#define S_MESH_EXPORT_PATH         "mesh_export_path"
#define S_EXPORT_MESH              "export_mesh"

#define T_VFORMAT                  "Video format"
#define T_VFORMAT_FISHEYE          "Fisheye"
#define T_VFORMAT_ERP              "180-degree ERP"
#define T_VFORMAT_2D               "2D-video"
#define T_SFORMAT                  "Stereo format"
#define T_SFORMAT_STEREO           "Stereo (LR)"
#define T_SFORMAT_MONO             "Mono"
#define T_ROTATION                 "Fisheye rotation (degrees)"
#define T_LEFT_CENTER_X            "Left circle center x"
#define T_LEFT_CENTER_Y            "Left circle center y"
#define T_LEFT_DIAMETER            "Left circle diameter"
#define T_LEFT_FOV                 "Left fisheye FOV (degrees)"
#define T_RIGHT_CENTER_X           "Right circle center x"
#define T_RIGHT_CENTER_Y           "Right circle center y"
#define T_RIGHT_DIAMETER           "Right circle diameter"
#define T_RIGHT_FOV                "Right fisheye FOV (degrees)"
#define T_DETAIL                   "Detail level"
#define T_MESH_EXPORT_PATH         "Unsquish mesh file"
#define T_MESH_EXPORT_FILTER       "Wavefront OBJ (*.obj)"
#define T_EXPORT_MESH              "Export unsquish mesh"

#define V_FISHEYE                  "fisheye"
#define V_ERP                      "erp"
#define V_2D                       "2D"
#define V_STEREO                   "stereo"
#define V_MONO                     "mono"

#define MESH_EXPORT_FILE           "unsquish.obj"
/* clang-format on */

/* Exact comparison: same length, same bytes. A stored "ERP" or "erp " is not "erp". */
bool same_text(const char *a, const char *b)
{
	return strcmp(a ? a : "", b) == 0;
}

/* One item per level, valued by its key. With a target each text also gives the output size the
 * level would produce for the target's current size, computed here rather than refilled from the
 * tick: the host owns the properties object and may free it at any time, and the tick runs on
 * the video thread. */
void add_detail_list(obs_properties_t *props, const lensfold_data *filter)
{
	int32_t base_width = 0;
	int32_t base_height = 0;
	const bool sized = filter && detail_base_size(filter, base_width, base_height);

	obs_property_t *p =
		obs_properties_add_list(props, S_DETAIL, T_DETAIL, OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_STRING);
	for (size_t i = 0; i < detail_level_count; i++) {
		char text[128];
		if (sized) {
			const float scale = detail_levels[i].output_scale;
			snprintf(text, sizeof(text), "%s (%d x %d)", detail_level_texts[i],
				 scaled_length(base_width, scale, i != 0), scaled_length(base_height, scale, i != 0));
		} else {
			snprintf(text, sizeof(text), "%s", detail_level_texts[i]);
		}
		obs_property_list_add_string(p, text, detail_levels[i].key);
	}
}

/* Writes the unsquish mesh for the sizes of the last tick. The path is read from the instance's
 * settings at the click rather than from a copy made by update(): the host applies a settings
 * change to the settings object at once but runs update() on the video thread at the next tick,
 * so a copy could be stale, or freed under this (UI) thread. The file is written here, not
 * handed to the renderer: file I/O has no place on the graphics thread. */
bool export_mesh_clicked(obs_properties_t *, obs_property_t *, void *data)
{
	const auto *filter = static_cast<const lensfold_data *>(data);
	if (!filter)
		return false;

	obs_data_t *settings = obs_source_get_settings(filter->context);
	write_unsquish_mesh(obs_data_get_string(settings, S_MESH_EXPORT_PATH), core_angle_degrees(filter),
			    filter->out_width, filter->out_height, filter->core_width, filter->core_height,
			    !filter->mono, filter->input_2d);
	obs_data_release(settings);
	return false; /* nothing on the sheet changed */
}

/* The user's home directory: $HOME, else the password database; null when neither knows. */
const char *home_directory(passwd &entry, char *buffer, size_t size)
{
	const char *home = getenv("HOME");
	if (home && *home)
		return home;
	passwd *found = nullptr;
	if (getpwuid_r(getuid(), &entry, buffer, size, &found) == 0 && found && found->pw_dir && *found->pw_dir)
		return found->pw_dir;
	return nullptr;
}

} // namespace

float degrees_to_radians(float degrees)
{
	return degrees * lensfold_constants::pi / 180.0f;
}

int32_t find_detail_index(const char *key)
{
	for (size_t i = 0; i < detail_level_count; i++) {
		if (same_text(key, detail_levels[i].key))
			return static_cast<int32_t>(i);
	}
	return unknown_detail_index;
}

obs_properties_t *get_properties(void *data)
{
	obs_properties_t *props = obs_properties_create();

	obs_property_t *p =
		obs_properties_add_list(props, S_VFORMAT, T_VFORMAT, OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_STRING);
	obs_property_list_add_string(p, T_VFORMAT_FISHEYE, V_FISHEYE);
	obs_property_list_add_string(p, T_VFORMAT_ERP, V_ERP);
	obs_property_list_add_string(p, T_VFORMAT_2D, V_2D);

	p = obs_properties_add_list(props, S_SFORMAT, T_SFORMAT, OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_STRING);
	obs_property_list_add_string(p, T_SFORMAT_STEREO, V_STEREO);
	obs_property_list_add_string(p, T_SFORMAT_MONO, V_MONO);

	obs_properties_add_float(props, S_ROTATION, T_ROTATION, -360.0, 360.0, 1.0);
	obs_properties_add_float(props, S_LEFT_CENTER_X, T_LEFT_CENTER_X, 0.0, 1.0, 0.001);
	obs_properties_add_float(props, S_LEFT_CENTER_Y, T_LEFT_CENTER_Y, 0.0, 1.0, 0.001);
	obs_properties_add_float(props, S_LEFT_DIAMETER, T_LEFT_DIAMETER, 0.0, 2.0, 0.001);
	obs_properties_add_int_slider(props, S_LEFT_FOV, T_LEFT_FOV, 90, 260, 1);
	obs_properties_add_float(props, S_RIGHT_CENTER_X, T_RIGHT_CENTER_X, 0.0, 1.0, 0.001);
	obs_properties_add_float(props, S_RIGHT_CENTER_Y, T_RIGHT_CENTER_Y, 0.0, 1.0, 0.001);
	obs_properties_add_float(props, S_RIGHT_DIAMETER, T_RIGHT_DIAMETER, 0.0, 2.0, 0.001);
	obs_properties_add_int_slider(props, S_RIGHT_FOV, T_RIGHT_FOV, 90, 260, 1);

	add_detail_list(props, static_cast<const lensfold_data *>(data));
	obs_properties_add_path(props, S_MESH_EXPORT_PATH, T_MESH_EXPORT_PATH, OBS_PATH_FILE_SAVE, T_MESH_EXPORT_FILTER,
				nullptr);
	obs_properties_add_button(props, S_EXPORT_MESH, T_EXPORT_MESH, export_mesh_clicked);

	return props;
}

/* "vformat", "sformat" and the rotation get no default: they read as "", "" and 0.0, which
 * update() takes as fisheye, stereo and no rotation, the first item of each list. The mesh file
 * defaults to the home directory, not the working directory, which for a host started from a
 * desktop menu can be anywhere, often unwritable. */
void get_defaults(obs_data_t *settings)
{
	obs_data_set_default_string(settings, S_DETAIL, detail_levels[0].key);
	obs_data_set_default_int(settings, S_LEFT_FOV, 180);
	obs_data_set_default_int(settings, S_RIGHT_FOV, 180);
	obs_data_set_default_double(settings, S_LEFT_CENTER_X, 0.25);
	obs_data_set_default_double(settings, S_LEFT_CENTER_Y, 0.5);
	obs_data_set_default_double(settings, S_LEFT_DIAMETER, 1.0);
	obs_data_set_default_double(settings, S_RIGHT_CENTER_X, 0.75);
	obs_data_set_default_double(settings, S_RIGHT_CENTER_Y, 0.5);
	obs_data_set_default_double(settings, S_RIGHT_DIAMETER, 1.0);

	passwd entry;
	char buffer[4096];
	const char *home = home_directory(entry, buffer, sizeof(buffer));
	char path[4096] = "";
	if (home) {
		const size_t length = strlen(home);
		const bool has_slash = length > 0 && home[length - 1] == '/';
		snprintf(path, sizeof(path), "%s%s" MESH_EXPORT_FILE, home, has_slash ? "" : "/");
	}
	obs_data_set_default_string(settings, S_MESH_EXPORT_PATH, path);
}

/* Writes every settings-derived field on every call, so the record depends on the current
 * settings alone. Values are used as stored, unclamped. */
void update(void *data, obs_data_t *settings)
{
	auto *filter = static_cast<lensfold_data *>(data);

	const char *vformat = obs_data_get_string(settings, S_VFORMAT);
	if (same_text(vformat, V_2D)) {
		filter->input_2d = true;
		filter->input_erp = false;
	} else {
		filter->input_erp = same_text(vformat, V_ERP);
		filter->input_2d = false;
	}

	filter->mono = same_text(obs_data_get_string(settings, S_SFORMAT), V_MONO);

	const double left_x = obs_data_get_double(settings, S_LEFT_CENTER_X);
	const double left_y = obs_data_get_double(settings, S_LEFT_CENTER_Y);
	const double left_d = obs_data_get_double(settings, S_LEFT_DIAMETER);
	const double right_x = obs_data_get_double(settings, S_RIGHT_CENTER_X);
	const double right_y = obs_data_get_double(settings, S_RIGHT_CENTER_Y);
	const double right_d = obs_data_get_double(settings, S_RIGHT_DIAMETER);

	obs_source_t *target = obs_filter_get_target(filter->context);
	blog(LOG_INFO, "[Lensfold] width = %d, height = %d", static_cast<int>(obs_source_get_base_width(target)),
	     static_cast<int>(obs_source_get_base_height(target)));

	filter->left_center_x = static_cast<float>(left_x);
	filter->left_center_y = static_cast<float>(left_y);
	filter->left_diameter = static_cast<float>(left_d);
	filter->right_center_x = static_cast<float>(right_x);
	filter->right_center_y = static_cast<float>(right_y);
	filter->right_diameter = static_cast<float>(right_d);

	filter->left_fov = degrees_to_radians(static_cast<float>(obs_data_get_int(settings, S_LEFT_FOV)));
	filter->right_fov = degrees_to_radians(static_cast<float>(obs_data_get_int(settings, S_RIGHT_FOV)));
	filter->rotation = degrees_to_radians(static_cast<float>(obs_data_get_double(settings, S_ROTATION)));

	filter->detail = find_detail_index(obs_data_get_string(settings, S_DETAIL));
}
