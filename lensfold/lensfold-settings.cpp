/* The filter's settings: property sheet, defaults, and their translation into the record. */

#include "lensfold-settings.h"
#include "lensfold.h"
#include "lensfold-circle-detect.h"
#include "lensfold-mesh-export.h"
#include "constants.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <unistd.h>

namespace lensfold {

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
#define S_PROJECTION               "lens_projection"
#define S_LEFT_YAW                 "left_yaw_degrees"
#define S_LEFT_PITCH               "left_pitch_degrees"
#define S_LEFT_ROLL                "left_roll_degrees"
#define S_RIGHT_YAW                "right_yaw_degrees"
#define S_RIGHT_PITCH              "right_pitch_degrees"
#define S_RIGHT_ROLL               "right_roll_degrees"
#define S_CALIBRATION_VIEW         "calibration_view"
#define S_DETECT_CIRCLES           "detect_circles"
#define S_SAMPLING                 "sampling"
#define S_MESH_EXPORT_PATH         "mesh_export_path"
#define S_MESH_EXPORT_TYPED        "mesh_export_path_typed"
#define S_EXPORT_MESH              "export_mesh"
#define S_EXPORT_STATUS            "mesh_export_status"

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
#define T_PROJECTION               "Lens projection"
#define T_PROJECTION_EQUIDISTANT   "Equidistant"
#define T_PROJECTION_EQUISOLID     "Equisolid"
#define T_PROJECTION_STEREOGRAPHIC "Stereographic"
#define T_LEFT_YAW                 "Left lens yaw (degrees)"
#define T_LEFT_PITCH               "Left lens pitch (degrees)"
#define T_LEFT_ROLL                "Left lens roll (degrees)"
#define T_RIGHT_YAW                "Right lens yaw (degrees)"
#define T_RIGHT_PITCH              "Right lens pitch (degrees)"
#define T_RIGHT_ROLL               "Right lens roll (degrees)"
#define T_CALIBRATION_VIEW         "Calibration view"
#define T_CALIBRATION_OFF          "Off"
#define T_CALIBRATION_CIRCLES      "Lens circles"
#define T_CALIBRATION_OVERLAY      "Eyes overlaid"
#define T_DETECT_CIRCLES           "Detect lens circles"
#define T_SAMPLING                 "Sampling"
#define T_SAMPLING_FAST            "Fast"
#define T_SAMPLING_BALANCED        "Balanced"
#define T_SAMPLING_SHARP           "Sharp"
#define T_MESH_EXPORT_PATH         "Unsquish mesh file"
#define T_MESH_EXPORT_TYPED        "Unsquish mesh file (typed)"
#define T_MESH_EXPORT_FILTER       "Wavefront OBJ (*.obj)"
#define T_EXPORT_MESH              "Export unsquish mesh"

#define D_VFORMAT       "What the source shows. Fisheye: two fisheye lens pictures side by side. 180-degree ERP: " \
			"two equirectangular 180-degree eyes side by side. 2D-video: an ordinary flat picture, " \
			"shown as one eye."
#define D_SFORMAT       "Stereo (LR): both eyes side by side, each filling its own half of the output. " \
			"Mono: the left eye alone."
#define D_ROTATION      "Degrees; positive turns the picture clockwise. Applies to both lens pictures."
#define D_CENTER_X      "Centre of the lens circle across, as a fraction of the frame width " \
			"(0 = left edge, 1 = right edge; a lens in the left half is below 0.5). The eye shows " \
			"only the half of the frame that holds this centre: swap the two centres for a camera " \
			"that records the left lens on the right."
#define D_CENTER_Y      "Centre of the lens circle down, as a fraction of the frame height (0 = top, 1 = bottom)."
#define D_DIAMETER      "Diameter of the lens circle as a fraction of the frame height, across as well as " \
			"down, so the circle is round (1 = as tall as the frame, which in a 2:1 frame fills its " \
			"half; a UHD frame's half is 0.889 frame heights wide)."
#define D_FOV           "The lens's field of view across its circle, in degrees (180 for a hemisphere)."
#define D_DETAIL        "Shrinks the output while the centre of each eye keeps the input's pixel density, " \
			"by compressing the periphery. 1 keeps the input size. 2, 3 and 4 keep the central " \
			"90 degrees at full density, 5 and 6 the central 60 degrees. 4 and 5 give the same " \
			"size and differ in the core's share: 4 keeps more of the field sharp, 5 compresses " \
			"its periphery less. Sizes are rounded up to multiples of 16 for the encoder."
#define D_PROJECTION    "How the lens maps the angle theta off its axis to the distance r from the circle's " \
			"centre, scaled so that the circle is where the field of view ends. Equidistant: " \
			"r ~ theta (most VR180 lenses). Equisolid: r ~ 2 sin(theta / 2). Stereographic: " \
			"r ~ 2 tan(theta / 2). All three reach every field of view the sliders offer; a " \
			"stored field of view of 360 degrees or more is beyond the equisolid and stereographic " \
			"lenses, which then show black."
#define D_YAW           "Degrees; turns this eye's view to the right, to correct a lens that looks a little " \
			"to the side. Applied after pitch and roll."
#define D_PITCH         "Degrees; a positive pitch raises this eye's view. Fractions of a degree between the " \
			"eyes matter: eyes tolerate little vertical disparity."
#define D_ROLL          "Degrees; positive turns this eye's picture clockwise, on top of the fisheye " \
			"rotation that turns both."
#define D_CALIBRATION   "For fitting the lenses only, never for streaming. Lens circles: the input picture " \
			"with each configured circle drawn over it (red left, cyan right; outline, centre cross, " \
			"and the 180-degree ring when the field of view is larger), to align with the picture's " \
			"black surround. Eyes overlaid: both unwarped eyes in one picture, the left in red and " \
			"the right in cyan, with lines every 10 degrees of latitude: colour fringes off the lines " \
			"show vertical disparity, which pitch and roll remove."
#define D_DETECT        "Finds both lens circles in the current picture, from the edge of each lens " \
			"picture's black surround, and sets the six circle settings. Reopen the sheet to see " \
			"the values; the log says what was found, or why nothing was."
#define D_SAMPLING      "How each output pixel reads the input. Fast: one bilinear tap, the cheapest, with " \
			"aliasing where the periphery is compressed. Balanced: three taps along the pixel's " \
			"footprint, no aliasing. Sharp: a bicubic centre with the same footprint taps, the " \
			"sharpest core, at the highest cost."
#define D_MESH_PATH     "Where the unsquish mesh (a Wavefront OBJ file) is written. .obj is added to a name " \
			"without an extension."
#define D_MESH_TYPED    "The same path, to type or paste. Changing either field changes both."
#define D_EXPORT_MESH   "Writes the mesh that undoes the detail level's compression, for the current sizes, " \
			"so that a player can show the eyes uncompressed."

#define V_FISHEYE                  "fisheye"
#define V_ERP                      "erp"
#define V_2D                       "2D"
#define V_STEREO                   "stereo"
#define V_MONO                     "mono"
#define V_EQUIDISTANT              "equidistant"
#define V_EQUISOLID                "equisolid"
#define V_STEREOGRAPHIC            "stereographic"
#define V_CALIBRATION_OFF          "off"
#define V_CALIBRATION_CIRCLES      "circles"
#define V_CALIBRATION_OVERLAY      "overlay"
#define V_SAMPLING_FAST            "fast"
#define V_SAMPLING_BALANCED        "balanced"
#define V_SAMPLING_SHARP           "sharp"

#define MESH_EXPORT_FILE           "unsquish.obj"
/* clang-format on */

/* Exact comparison: same length, same bytes. A stored "ERP" or "erp " is not "erp". */
bool same_text(const char *a, const char *b)
{
	return strcmp(a ? a : "", b) == 0;
}

/* Refills the level list, one item per level valued by its key. With a target each text also
 * gives the output size the level would produce for the target's current size and the layout
 * given, computed here rather than refilled from the tick: the host owns the properties object
 * and may free it at any time, and the tick runs on the video thread. */
void fill_detail_list(obs_property_t *list, obs_source_t *context, bool mono, bool input_2d)
{
	int32_t base_width = 0;
	int32_t base_height = 0;
	const bool sized = context && target_base_size(context, mono, input_2d, base_width, base_height);

	obs_property_list_clear(list);
	for (size_t i = 0; i < detail_level_count; i++) {
		char text[128];
		if (sized) {
			const float scale = detail_levels[i].output_scale;
			snprintf(text, sizeof(text), "%s (%d x %d)", detail_level_texts[i],
				 scaled_length(base_width, scale, i != 0), scaled_length(base_height, scale, i != 0));
		} else {
			snprintf(text, sizeof(text), "%s", detail_level_texts[i]);
		}
		obs_property_list_add_string(list, text, detail_levels[i].key);
	}
}

/* The input format and layout that settings describe, for update() and for the sheet while it is
 * edited. "2D" and "erp" exactly, in that order; any other value is fisheye, and any sformat but
 * "mono" stereo. */
struct input_layout {
	bool fisheye, mono, input_2d;
};

input_layout layout_of(obs_data_t *settings)
{
	const char *vformat = obs_data_get_string(settings, S_VFORMAT);
	const bool input_2d = same_text(vformat, V_2D);
	const bool erp = !input_2d && same_text(vformat, V_ERP);
	return {!input_2d && !erp, same_text(obs_data_get_string(settings, S_SFORMAT), V_MONO), input_2d};
}

/* Shows only what applies: the circles, fields of view and rotation to fisheye input, the right
 * lens's to stereo. */
void show_applicable(obs_properties_t *props, const input_layout &l)
{
	const char *const lens_keys[] = {S_ROTATION,  S_LEFT_CENTER_X,    S_LEFT_CENTER_Y, S_LEFT_DIAMETER,
					 S_LEFT_FOV,  S_PROJECTION,       S_LEFT_YAW,      S_LEFT_PITCH,
					 S_LEFT_ROLL, S_CALIBRATION_VIEW, S_DETECT_CIRCLES};
	const char *const right_keys[] = {S_RIGHT_CENTER_X, S_RIGHT_CENTER_Y, S_RIGHT_DIAMETER, S_RIGHT_FOV,
					  S_RIGHT_YAW,      S_RIGHT_PITCH,    S_RIGHT_ROLL};
	for (const char *key : lens_keys)
		obs_property_set_visible(obs_properties_get(props, key), l.fisheye);
	for (const char *key : right_keys)
		obs_property_set_visible(obs_properties_get(props, key), l.fisheye && !l.mono);
}

/* A format, layout or level changed on the sheet: what applies and the level sizes follow the
 * settings being edited, at once. */
bool layout_modified(void *data, obs_properties_t *props, obs_property_t *, obs_data_t *settings)
{
	const auto *filter = static_cast<const lensfold_data *>(data);
	const input_layout l = layout_of(settings);
	show_applicable(props, l);
	fill_detail_list(obs_properties_get(props, S_DETAIL), filter ? filter->context : nullptr, l.mono, l.input_2d);
	return true;
}

/* The two path fields hold one path: whichever was edited sets the other. */
bool mesh_path_modified(void *, obs_properties_t *, obs_property_t *property, obs_data_t *settings)
{
	const bool typed = strcmp(obs_property_name(property), S_MESH_EXPORT_TYPED) == 0;
	const char *from = typed ? S_MESH_EXPORT_TYPED : S_MESH_EXPORT_PATH;
	const char *to = typed ? S_MESH_EXPORT_PATH : S_MESH_EXPORT_TYPED;
	const char *value = obs_data_get_string(settings, from);
	if (same_text(obs_data_get_string(settings, to), value))
		return false;
	obs_data_set_string(settings, to, value);
	return true;
}

/* The path with ".obj" added when its file name has no extension. */
void mesh_file_name(const char *path, char *out, size_t size)
{
	const char *name = strrchr(path, '/');
	name = name ? name + 1 : path;
	const bool has_extension = strchr(name, '.') && name[0] != '.';
	snprintf(out, size, "%s%s", path, has_extension || !*name ? "" : ".obj");
}

/* Writes the unsquish mesh for the sizes of the last tick and shows the outcome on the sheet. The
 * path is read from the instance's settings at the click rather than from a copy made by
 * update(): the host applies a settings change to the settings object at once but runs update()
 * on the video thread at the next tick, so a copy could be stale, or freed under this (UI)
 * thread. The file is written here, not handed to the renderer: file I/O has no place on the
 * graphics thread. */
bool export_mesh_clicked(obs_properties_t *props, obs_property_t *, void *data)
{
	auto *filter = static_cast<lensfold_data *>(data);
	if (!filter)
		return false;

	obs_data_t *settings = obs_source_get_settings(filter->context);
	char path[4096];
	mesh_file_name(obs_data_get_string(settings, S_MESH_EXPORT_PATH), path, sizeof(path));
	obs_data_release(settings);

	bool valid = false;
	const frame_geometry geometry = published_geometry(filter, valid);
	int error = 0;
	const bool written = write_unsquish_mesh(path, geometry, &error);

	obs_property_t *status = props ? obs_properties_get(props, S_EXPORT_STATUS) : nullptr;
	if (!status)
		return false;
	char text[4200];
	if (written)
		snprintf(text, sizeof(text), "Wrote %s", path);
	else if (error == EINVAL)
		snprintf(text, sizeof(text), "No mesh yet: the filter has no output size (no source, or no picture)");
	else
		snprintf(text, sizeof(text), "Couldn't write %s: %s", path, strerror(error));
	obs_property_set_description(status, text);
	obs_property_text_set_info_type(status, written ? OBS_TEXT_INFO_NORMAL : OBS_TEXT_INFO_ERROR);
	obs_property_set_visible(status, true);
	return true; /* the sheet shows the outcome */
}

/* The fit needs the picture, which only the render sees: the next frame starts it. */
bool detect_circles_clicked(obs_properties_t *, obs_property_t *, void *data)
{
	if (auto *filter = static_cast<lensfold_data *>(data))
		request_circle_detection(filter);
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

obs_properties_t *get_properties(void *data)
{
	auto *filter = static_cast<lensfold_data *>(data);
	obs_properties_t *props = obs_properties_create();

	obs_property_t *p =
		obs_properties_add_list(props, S_VFORMAT, T_VFORMAT, OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_STRING);
	obs_property_list_add_string(p, T_VFORMAT_FISHEYE, V_FISHEYE);
	obs_property_list_add_string(p, T_VFORMAT_ERP, V_ERP);
	obs_property_list_add_string(p, T_VFORMAT_2D, V_2D);
	obs_property_set_long_description(p, D_VFORMAT);
	obs_property_set_modified_callback2(p, layout_modified, filter);

	p = obs_properties_add_list(props, S_SFORMAT, T_SFORMAT, OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_STRING);
	obs_property_list_add_string(p, T_SFORMAT_STEREO, V_STEREO);
	obs_property_list_add_string(p, T_SFORMAT_MONO, V_MONO);
	obs_property_set_long_description(p, D_SFORMAT);
	obs_property_set_modified_callback2(p, layout_modified, filter);

	/* clang-format off */
	const struct {
		const char *key, *label, *description;
		bool integer;
		double min, max, step;
	} numbers[] = {
		{S_ROTATION,       T_ROTATION,       D_ROTATION, false, -360.0, 360.0, 1.0},
		{S_LEFT_CENTER_X,  T_LEFT_CENTER_X,  D_CENTER_X, false, 0.0,    1.0,   0.001},
		{S_LEFT_CENTER_Y,  T_LEFT_CENTER_Y,  D_CENTER_Y, false, 0.0,    1.0,   0.001},
		{S_LEFT_DIAMETER,  T_LEFT_DIAMETER,  D_DIAMETER, false, 0.0,    2.0,   0.001},
		{S_LEFT_FOV,       T_LEFT_FOV,       D_FOV,      true,  90,     260,   1},
		{S_RIGHT_CENTER_X, T_RIGHT_CENTER_X, D_CENTER_X, false, 0.0,    1.0,   0.001},
		{S_RIGHT_CENTER_Y, T_RIGHT_CENTER_Y, D_CENTER_Y, false, 0.0,    1.0,   0.001},
		{S_RIGHT_DIAMETER, T_RIGHT_DIAMETER, D_DIAMETER, false, 0.0,    2.0,   0.001},
		{S_RIGHT_FOV,      T_RIGHT_FOV,      D_FOV,      true,  90,     260,   1},
	};
	/* clang-format on */
	for (const auto &n : numbers) {
		p = n.integer
			    ? obs_properties_add_int_slider(props, n.key, n.label, int(n.min), int(n.max), int(n.step))
			    : obs_properties_add_float(props, n.key, n.label, n.min, n.max, n.step);
		obs_property_set_long_description(p, n.description);
	}

	p = obs_properties_add_list(props, S_DETAIL, T_DETAIL, OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_STRING);
	obs_property_set_long_description(p, D_DETAIL);
	obs_property_set_modified_callback2(p, layout_modified, filter);
	/* Until the host applies the settings being edited (which calls the callbacks above), the
	 * sizes of the last tick. */
	bool valid = false;
	const frame_geometry last = filter ? published_geometry(filter, valid) : frame_geometry{};
	fill_detail_list(p, valid ? filter->context : nullptr, !last.second_eye, last.input_2d);

	p = obs_properties_add_list(props, S_PROJECTION, T_PROJECTION, OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_STRING);
	obs_property_list_add_string(p, T_PROJECTION_EQUIDISTANT, V_EQUIDISTANT);
	obs_property_list_add_string(p, T_PROJECTION_EQUISOLID, V_EQUISOLID);
	obs_property_list_add_string(p, T_PROJECTION_STEREOGRAPHIC, V_STEREOGRAPHIC);
	obs_property_set_long_description(p, D_PROJECTION);

	/* clang-format off */
	const struct {
		const char *key, *label, *description;
	} turns[] = {
		{S_LEFT_YAW,  T_LEFT_YAW,  D_YAW}, {S_LEFT_PITCH,  T_LEFT_PITCH,  D_PITCH}, {S_LEFT_ROLL,  T_LEFT_ROLL,  D_ROLL},
		{S_RIGHT_YAW, T_RIGHT_YAW, D_YAW}, {S_RIGHT_PITCH, T_RIGHT_PITCH, D_PITCH}, {S_RIGHT_ROLL, T_RIGHT_ROLL, D_ROLL},
	};
	/* clang-format on */
	for (const auto &t : turns) {
		p = obs_properties_add_float(props, t.key, t.label, -30.0, 30.0, 0.01);
		obs_property_set_long_description(p, t.description);
	}

	p = obs_properties_add_list(props, S_CALIBRATION_VIEW, T_CALIBRATION_VIEW, OBS_COMBO_TYPE_LIST,
				    OBS_COMBO_FORMAT_STRING);
	obs_property_list_add_string(p, T_CALIBRATION_OFF, V_CALIBRATION_OFF);
	obs_property_list_add_string(p, T_CALIBRATION_CIRCLES, V_CALIBRATION_CIRCLES);
	obs_property_list_add_string(p, T_CALIBRATION_OVERLAY, V_CALIBRATION_OVERLAY);
	obs_property_set_long_description(p, D_CALIBRATION);
	p = obs_properties_add_button(props, S_DETECT_CIRCLES, T_DETECT_CIRCLES, detect_circles_clicked);
	obs_property_set_long_description(p, D_DETECT);

	p = obs_properties_add_list(props, S_SAMPLING, T_SAMPLING, OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_STRING);
	obs_property_list_add_string(p, T_SAMPLING_FAST, V_SAMPLING_FAST);
	obs_property_list_add_string(p, T_SAMPLING_BALANCED, V_SAMPLING_BALANCED);
	obs_property_list_add_string(p, T_SAMPLING_SHARP, V_SAMPLING_SHARP);
	obs_property_set_long_description(p, D_SAMPLING);

	p = obs_properties_add_path(props, S_MESH_EXPORT_PATH, T_MESH_EXPORT_PATH, OBS_PATH_FILE_SAVE,
				    T_MESH_EXPORT_FILTER, nullptr);
	obs_property_set_long_description(p, D_MESH_PATH);
	obs_property_set_modified_callback2(p, mesh_path_modified, filter);
	p = obs_properties_add_text(props, S_MESH_EXPORT_TYPED, T_MESH_EXPORT_TYPED, OBS_TEXT_DEFAULT);
	obs_property_set_long_description(p, D_MESH_TYPED);
	obs_property_set_modified_callback2(p, mesh_path_modified, filter);
	p = obs_properties_add_button(props, S_EXPORT_MESH, T_EXPORT_MESH, export_mesh_clicked);
	obs_property_set_long_description(p, D_EXPORT_MESH);
	p = obs_properties_add_text(props, S_EXPORT_STATUS, "", OBS_TEXT_INFO);
	obs_property_set_visible(p, false);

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
	obs_data_set_default_string(settings, S_PROJECTION, V_EQUIDISTANT);
	obs_data_set_default_string(settings, S_CALIBRATION_VIEW, V_CALIBRATION_OFF);
	obs_data_set_default_string(settings, S_SAMPLING, V_SAMPLING_BALANCED);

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
	obs_data_set_default_string(settings, S_MESH_EXPORT_TYPED, path);
}

/* Writes every settings-derived field on every call, so the record depends on the current
 * settings alone. Values are used as stored, unclamped. */
void update(void *data, obs_data_t *settings)
{
	auto *filter = static_cast<lensfold_data *>(data);

	const input_layout layout = layout_of(settings);
	filter->input_2d = layout.input_2d;
	filter->input_erp = !layout.fisheye && !layout.input_2d;
	filter->mono = layout.mono;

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

	auto radians = [&](const char *key) {
		return degrees_to_radians(static_cast<float>(obs_data_get_double(settings, key)));
	};
	orientation_turn(radians(S_LEFT_YAW), radians(S_LEFT_PITCH), radians(S_LEFT_ROLL), filter->left_turn);
	orientation_turn(radians(S_RIGHT_YAW), radians(S_RIGHT_PITCH), radians(S_RIGHT_ROLL), filter->right_turn);

	const char *projection = obs_data_get_string(settings, S_PROJECTION);
	filter->projection = same_text(projection, V_EQUISOLID)       ? projection_equisolid
			     : same_text(projection, V_STEREOGRAPHIC) ? projection_stereographic
								      : projection_equidistant;

	const char *sampling = obs_data_get_string(settings, S_SAMPLING);
	filter->sampling = same_text(sampling, V_SAMPLING_FAST)    ? sampling_fast
			   : same_text(sampling, V_SAMPLING_SHARP) ? sampling_sharp
								   : sampling_balanced;

	const char *view = obs_data_get_string(settings, S_CALIBRATION_VIEW);
	const int32_t calibration = same_text(view, V_CALIBRATION_CIRCLES)   ? calibration_circles
				    : same_text(view, V_CALIBRATION_OVERLAY) ? calibration_overlay
									     : calibration_off;
	/* A calibration view left on by accident would go out in a stream: say so when it starts. */
	if (calibration != filter->calibration_view && calibration != calibration_off)
		blog(LOG_INFO, "[Lensfold] Calibration view on: %s", view);
	filter->calibration_view = calibration;
}

void orientation_turn(float yaw, float pitch, float roll, float turn[9])
{
	const double cy = std::cos(double(yaw)), sy = std::sin(double(yaw));
	const double cp = std::cos(double(pitch)), sp = std::sin(double(pitch));
	const double cr = std::cos(double(roll)), sr = std::sin(double(roll));
	const double ry[3][3] = {{cy, 0, sy}, {0, 1, 0}, {-sy, 0, cy}};
	const double rx[3][3] = {{1, 0, 0}, {0, cp, sp}, {0, -sp, cp}};
	const double rz[3][3] = {{cr, -sr, 0}, {sr, cr, 0}, {0, 0, 1}};
	double yx[3][3] = {};
	for (int i = 0; i < 3; i++)
		for (int j = 0; j < 3; j++)
			for (int k = 0; k < 3; k++)
				yx[i][j] += ry[i][k] * rx[k][j];
	for (int i = 0; i < 3; i++) {
		for (int j = 0; j < 3; j++) {
			double r = 0;
			for (int k = 0; k < 3; k++)
				r += yx[i][k] * rz[k][j];
			/* Exactly zero for no turn: the identity's entries come out exactly 1 and 0. */
			turn[i * 3 + j] = static_cast<float>(r - (i == j ? 1.0 : 0.0));
		}
	}
}

} // namespace lensfold
