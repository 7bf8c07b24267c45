/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The filter's settings: property sheet, defaults, and their translation into the record. */

#include "lensfold-settings.h"
#include "lensfold.h"
#include "lensfold-frame-work.h"
#include "lensfold-eye-align.h"
#include "lensfold-mesh-export.h"
#include "constants.h"
#include "orientation.h"
#include "settings-object.h"
#include "software-renderer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <unistd.h>

namespace lensfold {

namespace {

/* Exact comparison: same length, same bytes. A stored "ERP" or "erp " is not "erp". */
bool same_text(const char *a, const char *b)
{
	return strcmp(a ? a : "", b) == 0;
}

/* Refills the level list, one item per level valued by its key. With a target each text also
 * gives the output size the level would produce for the target's current size and the layout
 * given, computed here rather than refilled from the tick: the host owns the properties object
 * and may free it at any time, and the tick runs on the video thread. */
void fill_detail_list(obs_property_t *list, obs_source_t *context, bool mono, bool input_2d,
		      const output_choice &choice)
{
	int32_t base_width = 0;
	int32_t base_height = 0;
	const bool sized = context && target_base_size(context, mono, input_2d, base_width, base_height, choice);

	obs_property_list_clear(list);
	for (size_t i = 0; i < detail_level_count; i++) {
		char text[128];
		if (sized) {
			const frame_geometry g =
				detail_geometry(base_width, base_height, static_cast<int32_t>(i), mono, input_2d);
			snprintf(text, sizeof(text), "%s (%d x %d)", detail_level_texts[i], g.out_width, g.out_height);
		} else {
			snprintf(text, sizeof(text), "%s", detail_level_texts[i]);
		}
		obs_property_list_add_string(list, text, detail_levels[i].key);
	}
}

/* A list setting's choice as the record numbers it; any value outside the list is the default. */
int32_t chosen(obs_data_t *settings, setting_id id)
{
	return setting_item_number(setting(id), obs_data_get_string(settings, setting_key(id)));
}

/* The square eyes' size from settings: the choice, and the finest lens of those drawn (for ERP
 * input an eye is 180 degrees over the input's height). */
output_choice choice_of(obs_data_t *settings, const input_layout &l)
{
	output_choice c = {};
	c.square_eyes = same_text(obs_data_get_string(settings, setting_key(setting_id::output_size)), "square");
	c.eye_height = static_cast<int32_t>(obs_data_get_int(settings, setting_key(setting_id::eye_height)));
	if (!l.fisheye) {
		c.diameter_per_radian = 1.0f / lensfold_constants::pi;
		return c;
	}
	auto lens = [&](setting_id diameter, setting_id fov) {
		const double radians = double(obs_data_get_int(settings, setting_key(fov))) * M_PI / 180.0;
		return radians > 0 ? float(obs_data_get_double(settings, setting_key(diameter)) / radians) : 0.0f;
	};
	c.diameter_per_radian = lens(setting_id::left_diameter, setting_id::left_fov);
	if (!l.mono)
		c.diameter_per_radian =
			std::max(c.diameter_per_radian, lens(setting_id::right_diameter, setting_id::right_fov));
	return c;
}

/* The square eyes' heights: as the lenses resolve, then the usual 2:1 frames' (one eye each in
 * mono), each with the size it gives before the detail level. */
void fill_eye_heights(obs_property_t *list, obs_source_t *context, bool mono, const output_choice &choice)
{
	static constexpr int32_t usual[] = {4096, 2880, 2048, 1920};
	obs_source_t *target = context ? obs_filter_get_target(context) : nullptr;
	const int32_t resolved = target ? lens_resolved_height(choice, obs_source_get_base_height(target)) : 0;
	obs_property_list_clear(list);
	char text[128];
	if (resolved > 0)
		snprintf(text, sizeof(text), "As the lenses resolve (%d x %d)", mono ? resolved : 2 * resolved,
			 resolved);
	else
		snprintf(text, sizeof(text), "As the lenses resolve");
	obs_property_list_add_int(list, text, 0);
	for (const int32_t height : usual) {
		snprintf(text, sizeof(text), "%d x %d", mono ? height : 2 * height, height);
		obs_property_list_add_int(list, text, height);
	}
}

/* Shows only what applies: the circles, fields of view and rotation to fisheye input, the right
 * lens's to stereo, the output size to eyes (not a flat picture), the eye height to square eyes. */
void show_applicable(obs_properties_t *props, const input_layout &l, bool square)
{
	for (const setting_row &row : settings_table) {
		bool visible = true;
		switch (row.scope) {
		case setting_scope::any:
			continue;
		case setting_scope::fisheye:
			visible = l.fisheye;
			break;
		case setting_scope::fisheye_stereo:
			visible = l.fisheye && !l.mono;
			break;
		case setting_scope::eyes:
			visible = !l.flat;
			break;
		case setting_scope::square_eyes:
			visible = !l.flat && square;
			break;
		}
		obs_property_set_visible(obs_properties_get(props, row.key), visible);
	}
}

/* A format, layout or level changed on the sheet: what applies and the level sizes follow the
 * settings being edited, at once. */
bool layout_modified(void *data, obs_properties_t *props, obs_property_t *, obs_data_t *settings)
{
	const auto *filter = static_cast<const lensfold_data *>(data);
	const input_layout l = layout_of(settings);
	const output_choice choice = choice_of(settings, l);
	show_applicable(props, l, choice.square_eyes);
	obs_source_t *context = filter ? filter->context : nullptr;
	fill_detail_list(obs_properties_get(props, setting_key(setting_id::detail)), context, l.mono, l.flat, choice);
	fill_eye_heights(obs_properties_get(props, setting_key(setting_id::eye_height)), context, l.mono, choice);
	/* An export's or a canvas fit's outcome was for the sizes before. */
	obs_property_set_visible(obs_properties_get(props, setting_key(setting_id::export_status)), false);
	obs_property_set_visible(obs_properties_get(props, setting_key(setting_id::canvas_status)), false);
	obs_property_set_visible(obs_properties_get(props, setting_key(setting_id::align_status)), false);
	return true;
}

/* The two path fields hold one path: whichever was edited sets the other. A path chosen in the
 * dialog reloads the sheet, so that the typed field shows it. A typed one does not: the host
 * rebuilds every field of a reloaded sheet, the one being typed into too, and keystrokes that
 * arrive during the rebuild are lost. The chosen field shows the typed path from the next
 * reload on; the export takes the path from the settings, where it is at once. */
bool mesh_path_modified(void *, obs_properties_t *props, obs_property_t *property, obs_data_t *settings)
{
	const char *path_key = setting_key(setting_id::mesh_export_path);
	const char *typed_key = setting_key(setting_id::mesh_export_typed);
	const bool typed = strcmp(obs_property_name(property), typed_key) == 0;
	const char *from = typed ? typed_key : path_key;
	const char *to = typed ? path_key : typed_key;
	const char *value = obs_data_get_string(settings, from);
	if (same_text(obs_data_get_string(settings, to), value))
		return false;
	obs_data_set_string(settings, to, value);
	/* An export's outcome names the path before: a new one clears it. That reloads the sheet
	 * once, at the first keystroke after an export, which the cleared line is worth. */
	obs_property_t *status = props ? obs_properties_get(props, setting_key(setting_id::export_status)) : nullptr;
	const bool shown = status && obs_property_visible(status);
	if (shown)
		obs_property_set_visible(status, false);
	return !typed || shown;
}

/* Writes the unsquish mesh for the sizes of the last tick to the file the settings name, into
 * path. Returns 0 when written, else the errno of the failure (EINVAL: no sizes yet). The path is
 * read from the instance's settings at the call rather than from a copy made by update(): the
 * host applies a settings change to the settings object at once but runs update() on the video
 * thread at the next tick, so a copy could be stale, or freed under this (UI) thread. The file is
 * written here, not handed to the renderer: file I/O has no place on the graphics thread. */
int export_mesh(lensfold_data *filter, char *path, size_t size)
{
	obs_data_t *settings = obs_source_get_settings(filter->context);
	const char *chosen_path = obs_data_get_string(settings, setting_key(setting_id::mesh_export_path));
	snprintf(path, size, "%s%s", chosen_path, mesh_extension_for(chosen_path));
	obs_data_release(settings);

	const frame_geometry geometry = published_geometry(filter);
	int error = 0;
	const bool written = write_unsquish_mesh(path, geometry, &error);
	return written ? 0 : error;
}

/* The sheet's export button: writes the mesh and shows the outcome on the sheet. */
bool export_mesh_clicked(obs_properties_t *props, obs_property_t *, void *data)
{
	auto *filter = static_cast<lensfold_data *>(data);
	if (!filter)
		return false;

	char path[4096];
	const int error = export_mesh(filter, path, sizeof(path));

	obs_property_t *status = props ? obs_properties_get(props, setting_key(setting_id::export_status)) : nullptr;
	if (!status)
		return false;
	char text[4400];
	/* Level 1 compresses nothing: its mesh maps the eye onto itself, its periphery empty. */
	const bool identity = !error && published_geometry(filter).core_angle_degrees >= 180.0f;
	if (identity)
		snprintf(text, sizeof(text),
			 "Wrote %s, but detail level 1 compresses nothing: this mesh shows the eye as it is, "
			 "and a player needs none. Choose level 2 to 6 for a mesh that undoes their compression.",
			 path);
	else if (!error)
		snprintf(text, sizeof(text), "Wrote %s", path);
	else if (error == EINVAL)
		snprintf(text, sizeof(text), "No mesh yet: the filter has no output size (no source, or no picture)");
	else
		snprintf(text, sizeof(text), "Couldn't write %s: %s", path, strerror(error));
	obs_property_set_description(status, text);
	obs_property_text_set_info_type(status, error      ? OBS_TEXT_INFO_ERROR
						: identity ? OBS_TEXT_INFO_WARNING
							   : OBS_TEXT_INFO_NORMAL);
	obs_property_set_visible(status, true);
	return true; /* the sheet shows the outcome */
}

/* The same export for a program that drives the filter (the converter): see add_mesh_export_proc. */
void export_mesh_proc(void *data, calldata_t *cd)
{
	char path[4096];
	const int error = export_mesh(static_cast<lensfold_data *>(data), path, sizeof(path));
	calldata_set_string(cd, "path", path);
	calldata_set_int(cd, "error", error);
}

/* Shows a status line of the sheet: text, and whether it tells of a failure. */
void show_status(obs_properties_t *props, setting_id id, const char *text, bool error)
{
	obs_property_t *status = props ? obs_properties_get(props, setting_key(id)) : nullptr;
	if (!status)
		return;
	obs_property_set_description(status, text);
	obs_property_text_set_info_type(status, error ? OBS_TEXT_INFO_ERROR : OBS_TEXT_INFO_NORMAL);
	obs_property_set_visible(status, true);
}

/* OBS Studio's canvas is the frontend's, which lensfold-vr180 reaches: it sets the canvas to the
 * size given, through a procedure of libobs's own handler. */
bool fit_canvas_clicked(obs_properties_t *props, obs_property_t *, void *data)
{
	auto *filter = static_cast<lensfold_data *>(data);
	if (!filter)
		return false;
	bool valid = false;
	const frame_geometry g = published_geometry(filter, &valid);
	calldata_t cd;
	calldata_init(&cd);
	calldata_set_int(&cd, "width", valid ? g.out_width : 0);
	calldata_set_int(&cd, "height", valid ? g.out_height : 0);
	const bool called = proc_handler_call(obs_get_proc_handler(), "lensfold_fit_canvas", &cd);
	const char *message = calldata_string(&cd, "message");
	if (called)
		show_status(props, setting_id::canvas_status, message ? message : "", !calldata_bool(&cd, "done"));
	else
		show_status(props, setting_id::canvas_status,
			    "Canvas not changed: this needs OBS Studio with the lensfold-vr180 module beside "
			    "lensfold (scripts/install-user installs both)",
			    true);
	calldata_free(&cd);
	return true;
}

/* "Detect lens circles" and "Align eyes" measure the picture, which only the render sees: the
 * next frame starts the measurement. */
template<frame_work lensfold_data::*work> bool measure_clicked(obs_properties_t *, obs_property_t *, void *data)
{
	if (auto *filter = static_cast<lensfold_data *>(data))
		request_frame_work(filter->*work);
	return false;
}

/* "Align eyes" measures with a module of its own, loaded at the first click; when it cannot be,
 * the sheet says why instead of waiting for a frame that nothing would measure. */
bool align_eyes_clicked(obs_properties_t *props, obs_property_t *, void *data)
{
	auto *filter = static_cast<lensfold_data *>(data);
	if (!filter)
		return false;
	char why[4400];
	if (!load_eye_alignment(why, sizeof(why))) {
		show_status(props, setting_id::align_status, why, true);
		return true;
	}
	request_frame_work(filter->alignment);
	return false;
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

namespace {

obs_property_clicked_t button_clicked(setting_id id)
{
	switch (id) {
	case setting_id::export_mesh:
		return export_mesh_clicked;
	case setting_id::fit_canvas:
		return fit_canvas_clicked;
	case setting_id::align_eyes:
		return align_eyes_clicked;
	default:
		return measure_clicked<&lensfold_data::detection>;
	}
}

/* The canvas's warning for the sheet's line and the log, from OBS's video settings. */
std::string software_lag_now()
{
	obs_video_info ovi = {};
	if (!obs_initialized() || !obs_get_video_info(&ovi) || ovi.base_width < software_lag_width)
		return "";
	std::string renderer;
	const bool software = software_renderer(renderer);
	return software_lag_text(ovi.base_width, ovi.base_height, software, renderer);
}

} // namespace

std::string software_lag_text(uint32_t canvas_width, uint32_t canvas_height, bool software, const std::string &renderer)
{
	if (!software || canvas_width < software_lag_width)
		return "";
	char text[1024];
	snprintf(text, sizeof(text),
		 "OBS Studio draws with a software renderer (%s): at a canvas of %u x %u the filter's frames "
		 "will lag behind the source. Record the camera's own files and convert them with "
		 "lensfold-convert, which does the same work on every core, or run OBS Studio on a GPU.",
		 renderer.c_str(), canvas_width, canvas_height);
	return text;
}

void log_software_lag_once()
{
	static std::atomic<bool> logged{false};
	if (logged.load())
		return;
	if (const std::string text = software_lag_now(); !text.empty() && !logged.exchange(true))
		blog(LOG_WARNING, "[Lensfold] %s", text.c_str());
}

void wrap_tooltip(const char *text, char *out, size_t size)
{
	/* Breaks at the last blank that keeps a line within tooltip_columns; a word longer than a
	 * line stands alone. */
	size_t n = 0, line_start = 0, last_blank = SIZE_MAX;
	for (const char *c = text; *c && n + 1 < size; c++) {
		out[n] = *c;
		if (*c == '\n') {
			line_start = n + 1;
			last_blank = SIZE_MAX;
		} else if (*c == ' ') {
			last_blank = n;
		}
		if (n - line_start >= tooltip_columns && last_blank != SIZE_MAX) {
			out[last_blank] = '\n';
			line_start = last_blank + 1;
			last_blank = SIZE_MAX;
		}
		n++;
	}
	out[n] = '\0';
}

namespace {

/* The property a row describes, its items and its reaction to changes added; the detail level's
 * items are filled apart. */
obs_property_t *add_property(obs_properties_t *props, const setting_row &row, lensfold_data *filter)
{
	obs_property_t *p = nullptr;
	switch (row.kind) {
	case setting_kind::list:
		p = obs_properties_add_list(props, row.key, row.label, OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_STRING);
		if (row.id != setting_id::detail) {
			for (const setting_item &item : row.items)
				obs_property_list_add_string(p, item.label, item.value);
		}
		break;
	case setting_kind::number:
		p = obs_properties_add_float(props, row.key, row.label, row.range.min, row.range.max, row.range.step);
		break;
	case setting_kind::integer:
		p = obs_properties_add_int_slider(props, row.key, row.label, int(row.range.min), int(row.range.max),
						  int(row.range.step));
		break;
	case setting_kind::size_list:
		p = obs_properties_add_list(props, row.key, row.label, OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_INT);
		break;
	case setting_kind::toggle:
		p = obs_properties_add_bool(props, row.key, row.label);
		break;
	case setting_kind::save_path:
		p = obs_properties_add_path(props, row.key, row.label, OBS_PATH_FILE_SAVE, row.items[0].label, nullptr);
		break;
	case setting_kind::text:
		p = obs_properties_add_text(props, row.key, row.label, OBS_TEXT_DEFAULT);
		break;
	case setting_kind::button:
		p = obs_properties_add_button(props, row.key, row.label, button_clicked(row.id));
		break;
	case setting_kind::status:
		p = obs_properties_add_text(props, row.key, row.label, OBS_TEXT_INFO);
		obs_property_set_visible(p, false);
		break;
	}
	/* OBS Studio shows a tooltip as one line however long: its lines are broken here. */
	if (row.description) {
		char tooltip[2048];
		wrap_tooltip(row.description, tooltip, sizeof(tooltip));
		obs_property_set_long_description(p, tooltip);
	}
	if (row.reaction == setting_reaction::layout)
		obs_property_set_modified_callback2(p, layout_modified, filter);
	else if (row.reaction == setting_reaction::mesh_path)
		obs_property_set_modified_callback2(p, mesh_path_modified, filter);
	return p;
}

/* The file in the user's home directory, or "" when there is none. */
void home_file(const char *file, char *path, size_t size)
{
	passwd entry;
	char buffer[4096];
	const char *home = home_directory(entry, buffer, sizeof(buffer));
	path[0] = '\0';
	if (home) {
		const size_t length = strlen(home);
		const bool has_slash = length > 0 && home[length - 1] == '/';
		snprintf(path, size, "%s%s%s", home, has_slash ? "" : "/", file);
	}
}

} // namespace

obs_properties_t *get_properties(void *data)
{
	auto *filter = static_cast<lensfold_data *>(data);
	obs_properties_t *props = obs_properties_create();
	/* Until the host applies the settings being edited (which calls the callbacks above), the
	 * layout of the last tick and the stored size choice. */
	bool valid = false;
	const frame_geometry last = filter ? published_geometry(filter, &valid) : frame_geometry{};
	output_choice choice = {};
	if (filter) {
		obs_data_t *settings = obs_source_get_settings(filter->context);
		choice = choice_of(settings, layout_of(settings));
		obs_data_release(settings);
	}
	for (const setting_row &row : settings_table) {
		obs_property_t *p = add_property(props, row, filter);
		if (row.id == setting_id::detail)
			fill_detail_list(p, valid ? filter->context : nullptr, !last.second_eye, last.input_2d, choice);
		else if (row.id == setting_id::eye_height)
			fill_eye_heights(p, valid ? filter->context : nullptr, valid && !last.second_eye, choice);
	}
	if (const std::string lag = software_lag_now(); !lag.empty()) {
		obs_property_t *status = obs_properties_get(props, setting_key(setting_id::renderer_status));
		obs_property_set_description(status, lag.c_str());
		obs_property_text_set_info_type(status, OBS_TEXT_INFO_WARNING);
		obs_property_set_visible(status, true);
	}
	return props;
}

/* The settings without a default ("vformat", "sformat", the rotation and the lens turns) read as
 * "", "" and 0.0, which update() takes as fisheye, stereo and no turn, the first item of each
 * list. The mesh file defaults to the home directory, not the working directory, which for a host
 * started from a desktop menu can be anywhere, often unwritable. */
void get_defaults(obs_data_t *settings)
{
	for (const setting_row &row : settings_table) {
		const setting_default &d = row.initial;
		if (d.from == default_from::first_detail_level) {
			obs_data_set_default_string(settings, row.key, detail_levels[0].key);
		} else if (d.from == default_from::home_directory) {
			char path[4096];
			home_file(d.text, path, sizeof(path));
			obs_data_set_default_string(settings, row.key, path);
		} else if (d.from == default_from::value) {
			if (row.kind == setting_kind::integer)
				obs_data_set_default_int(settings, row.key, static_cast<long long>(d.number));
			else if (row.kind == setting_kind::number)
				obs_data_set_default_double(settings, row.key, d.number);
			else
				obs_data_set_default_string(settings, row.key, d.text);
		}
	}
}

/* Registered by create() once the instance is complete: the procedure's data is the record. */
void add_mesh_export_proc(lensfold_data *filter)
{
	proc_handler_add(obs_source_get_proc_handler(filter->context),
			 "void export_mesh(out string path, out int error)", export_mesh_proc, filter);
}

/* Writes every settings-derived field on every call, so the record depends on the current
 * settings alone. Values are used as stored, unclamped. */
void update(void *data, obs_data_t *settings)
{
	auto *filter = static_cast<lensfold_data *>(data);

	const input_layout layout = layout_of(settings);
	filter->input_2d = layout.flat;
	filter->input_erp = layout.erp;
	filter->mono = layout.mono;
	filter->lenses_swapped = obs_data_get_bool(settings, setting_key(setting_id::lenses_swapped));
	filter->output = choice_of(settings, layout);

	auto number = [&](setting_id id) {
		return obs_data_get_double(settings, setting_key(id));
	};
	const double left_x = number(setting_id::left_center_x);
	const double left_y = number(setting_id::left_center_y);
	const double left_d = number(setting_id::left_diameter);
	const double right_x = number(setting_id::right_center_x);
	const double right_y = number(setting_id::right_center_y);
	const double right_d = number(setting_id::right_diameter);

	obs_source_t *target = obs_filter_get_target(filter->context);
	blog(LOG_INFO, "[Lensfold] width = %d, height = %d", static_cast<int>(obs_source_get_base_width(target)),
	     static_cast<int>(obs_source_get_base_height(target)));

	filter->left_center_x = static_cast<float>(left_x);
	filter->left_center_y = static_cast<float>(left_y);
	filter->left_diameter = static_cast<float>(left_d);
	filter->right_center_x = static_cast<float>(right_x);
	filter->right_center_y = static_cast<float>(right_y);
	filter->right_diameter = static_cast<float>(right_d);

	auto whole_degrees = [&](setting_id id) {
		return degrees_to_radians(static_cast<float>(obs_data_get_int(settings, setting_key(id))));
	};
	auto radians = [&](setting_id id) {
		return degrees_to_radians(static_cast<float>(number(id)));
	};
	filter->left_fov = whole_degrees(setting_id::left_fov);
	filter->right_fov = whole_degrees(setting_id::right_fov);
	filter->rotation = radians(setting_id::rotation);

	filter->detail = find_detail_index(obs_data_get_string(settings, setting_key(setting_id::detail)));

	orientation_turn(radians(setting_id::left_yaw), radians(setting_id::left_pitch), radians(setting_id::left_roll),
			 filter->left_turn);
	orientation_turn(radians(setting_id::right_yaw), radians(setting_id::right_pitch),
			 radians(setting_id::right_roll), filter->right_turn);

	filter->projection = chosen(settings, setting_id::projection);
	filter->sampling = chosen(settings, setting_id::sampling);
	const int32_t calibration = chosen(settings, setting_id::calibration_view);
	/* A calibration view left on by accident would go out in a stream: say so when it starts. */
	if (calibration != filter->calibration_view && calibration != calibration_off)
		blog(LOG_INFO, "[Lensfold] Calibration view on: %s",
		     obs_data_get_string(settings, setting_key(setting_id::calibration_view)));
	else if (calibration != filter->calibration_view)
		blog(LOG_INFO, "[Lensfold] Calibration view off");
	filter->calibration_view = calibration;
}

void orientation_turn(float yaw, float pitch, float roll, float turn[9])
{
	const orientation_matrix r = orientation_of(double(yaw), double(pitch), double(roll));
	for (int i = 0; i < 3; i++)
		for (int j = 0; j < 3; j++)
			/* Exactly zero for no turn: the identity's entries come out exactly 1 and 0. */
			turn[i * 3 + j] = static_cast<float>(r[i][j] - (i == j ? 1.0 : 0.0));
}

} // namespace lensfold
