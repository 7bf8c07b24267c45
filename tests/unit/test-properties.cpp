/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The property sheet: the eleven lens and format properties in a fixed order, then the detail
 * level list and the unsquish mesh export, each with its tooltip. */

#include "unit-support.h"

#include <string>
#include <utility>
#include <vector>

namespace {

// An entry of an expected list: the text shown and the value behind it. The value is text for the
// integer list as well, where "4096" is matched against the item's integer written out in decimal.
struct list_item {
	const char *label;
	const char *value;
};

// An expected property. Rows are matched by position, so moving a row in the table changes what
// the test demands. The type decides which of the remaining fields are checked; the zeros in a
// button, text or list row are fillers that no check reads.
struct property_row {
	const char *name;
	const char *label;
	obs_property_type type;
	double min, max, step;        /* float and int properties */
	std::vector<list_item> items; /* list properties */
};

/* clang-format off */
const std::vector<property_row> expected_sheet = {
	{"vformat", "Video format", OBS_PROPERTY_LIST, 0, 0, 0,
	 {{"Fisheye", "fisheye"}, {"180-degree ERP", "erp"}, {"2D-video", "2D"}}},
	{"sformat", "Stereo format", OBS_PROPERTY_LIST, 0, 0, 0,
	 {{"Stereo (LR)", "stereo"}, {"Mono", "mono"}}},
	{"fisheye_rotation_degrees", "Fisheye rotation (degrees)", OBS_PROPERTY_FLOAT, -360.0, 360.0, 1.0, {}},
	{"left_circle_center_x", "Left circle center x", OBS_PROPERTY_FLOAT, 0.0, 1.0, 0.001, {}},
	{"left_circle_center_y", "Left circle center y", OBS_PROPERTY_FLOAT, 0.0, 1.0, 0.001, {}},
	{"left_circle_diameter", "Left circle diameter", OBS_PROPERTY_FLOAT, 0.0, 2.0, 0.001, {}},
	{"left_fov_degrees", "Left fisheye FOV (degrees)", OBS_PROPERTY_INT, 90, 260, 1, {}},
	{"right_circle_center_x", "Right circle center x", OBS_PROPERTY_FLOAT, 0.0, 1.0, 0.001, {}},
	{"right_circle_center_y", "Right circle center y", OBS_PROPERTY_FLOAT, 0.0, 1.0, 0.001, {}},
	{"right_circle_diameter", "Right circle diameter", OBS_PROPERTY_FLOAT, 0.0, 2.0, 0.001, {}},
	{"right_fov_degrees", "Right fisheye FOV (degrees)", OBS_PROPERTY_INT, 90, 260, 1, {}},
	/* Added after the eleven: the lenses' order, the level list (plain texts without a target), the
	 * export. */
	{"lenses_swapped", "Lenses swapped (left lens on the right)", OBS_PROPERTY_BOOL, 0, 0, 0, {}},
	{"output_size", "Output size", OBS_PROPERTY_LIST, 0, 0, 0, {{"As the input", "input"}, {"Square eyes", "square"}}},
	/* Valued by the height, 0 for the lenses' own. */
	{"eye_height", "Square eye height", OBS_PROPERTY_LIST, 0, 0, 0,
	 {{"As the lenses resolve", "0"}, {"8192 x 4096", "4096"}, {"5760 x 2880", "2880"}, {"4096 x 2048", "2048"},
	  {"3840 x 1920", "1920"}}},
	{"detail", "Detail level", OBS_PROPERTY_LIST, 0, 0, 0,
	 {{"1 - Original", "1"}, {"2 - High", "2"}, {"3 - Medium-High", "3"}, {"4 - Medium", "4"},
	  {"5 - Medium-Low", "5"}, {"6 - Low", "6"}}},
	/* Calibration: the projection, each lens's orientation, the calibration views. */
	{"lens_projection", "Lens projection", OBS_PROPERTY_LIST, 0, 0, 0,
	 {{"Equidistant", "equidistant"}, {"Equisolid", "equisolid"}, {"Stereographic", "stereographic"}}},
	{"left_yaw_degrees", "Left lens yaw (degrees)", OBS_PROPERTY_FLOAT, -30.0, 30.0, 0.01, {}},
	{"left_pitch_degrees", "Left lens pitch (degrees)", OBS_PROPERTY_FLOAT, -30.0, 30.0, 0.01, {}},
	{"left_roll_degrees", "Left lens roll (degrees)", OBS_PROPERTY_FLOAT, -30.0, 30.0, 0.01, {}},
	{"right_yaw_degrees", "Right lens yaw (degrees)", OBS_PROPERTY_FLOAT, -30.0, 30.0, 0.01, {}},
	{"right_pitch_degrees", "Right lens pitch (degrees)", OBS_PROPERTY_FLOAT, -30.0, 30.0, 0.01, {}},
	{"right_roll_degrees", "Right lens roll (degrees)", OBS_PROPERTY_FLOAT, -30.0, 30.0, 0.01, {}},
	{"calibration_view", "Calibration view", OBS_PROPERTY_LIST, 0, 0, 0,
	 {{"Off", "off"}, {"Lens circles", "circles"}, {"Eyes overlaid", "overlay"}}},
	{"detect_circles", "Detect lens circles", OBS_PROPERTY_BUTTON, 0, 0, 0, {}},
	{"align_eyes", "Align eyes", OBS_PROPERTY_BUTTON, 0, 0, 0, {}},
	{"align_eyes_lenses", "Align eyes turns", OBS_PROPERTY_LIST, 0, 0, 0, {{"Both lenses, half each", "split"}, {"Right lens only", "right"}}},
	/* Why the alignment did not start, shown when it could not. */
	{"align_eyes_status", "", OBS_PROPERTY_TEXT, 0, 0, 0, {}},
	{"sampling", "Sampling", OBS_PROPERTY_LIST, 0, 0, 0, {{"Fast", "fast"}, {"Balanced", "balanced"}, {"Sharp", "sharp"}}},
	{"mesh_export_path", "Unsquish mesh file", OBS_PROPERTY_PATH, 0, 0, 0, {}},
	{"mesh_export_path_typed", "Unsquish mesh file (typed)", OBS_PROPERTY_TEXT, 0, 0, 0, {}},
	{"export_mesh", "Export unsquish mesh", OBS_PROPERTY_BUTTON, 0, 0, 0, {}},
	/* The export's outcome, shown once there is one. */
	{"mesh_export_status", "", OBS_PROPERTY_TEXT, 0, 0, 0, {}},
	/* OBS Studio's canvas made the output's size, and what came of it. */
	{"fit_canvas", "Fit the canvas to this output", OBS_PROPERTY_BUTTON, 0, 0, 0, {}},
	{"fit_canvas_status", "", OBS_PROPERTY_TEXT, 0, 0, 0, {}},
	/* A software renderer's lag at a large canvas, said when it applies. */
	{"renderer_status", "", OBS_PROPERTY_TEXT, 0, 0, 0, {}},
};
/* clang-format on */

void expect_sheet(obs_properties_t *props)
{
	std::vector<obs_property_t *> found;
	for (obs_property_t *p = obs_properties_first(props); p; obs_property_next(&p))
		found.push_back(p);
	ASSERT_EQ(found.size(), expected_sheet.size());

	for (size_t i = 0; i < found.size(); i++) {
		const property_row &row = expected_sheet[i];
		obs_property_t *p = found[i];
		SCOPED_TRACE(testing::Message() << "property " << i << " (" << row.name << ")");

		EXPECT_STREQ(obs_property_name(p), row.name);
		EXPECT_STREQ(obs_property_description(p), row.label);
		const bool status =
			std::string(row.name) == "mesh_export_status" || std::string(row.name) == "fit_canvas_status" ||
			std::string(row.name) == "align_eyes_status" || std::string(row.name) == "renderer_status";
		/* Every input has a tooltip that gives its unit and meaning. */
		if (!status) {
			ASSERT_NE(obs_property_long_description(p), nullptr);
			EXPECT_GT(strlen(obs_property_long_description(p)), 20u);
		}
		EXPECT_EQ(obs_property_visible(p), !status);
		EXPECT_TRUE(obs_property_enabled(p));
		ASSERT_EQ(obs_property_get_type(p), row.type);

		switch (row.type) {
		case OBS_PROPERTY_LIST: {
			const bool heights = std::string(row.name) == "eye_height";
			EXPECT_EQ(obs_property_list_type(p), OBS_COMBO_TYPE_LIST);
			EXPECT_EQ(obs_property_list_format(p),
				  heights ? OBS_COMBO_FORMAT_INT : OBS_COMBO_FORMAT_STRING);
			ASSERT_EQ(obs_property_list_item_count(p), row.items.size());
			for (size_t k = 0; k < row.items.size(); k++) {
				SCOPED_TRACE(testing::Message() << "item " << k);
				EXPECT_STREQ(obs_property_list_item_name(p, k), row.items[k].label);
				if (heights)
					EXPECT_EQ(std::to_string(obs_property_list_item_int(p, k)), row.items[k].value);
				else
					EXPECT_STREQ(obs_property_list_item_string(p, k), row.items[k].value);
				EXPECT_FALSE(obs_property_list_item_disabled(p, k));
			}
			break;
		}
		case OBS_PROPERTY_FLOAT:
			EXPECT_EQ(obs_property_float_type(p), OBS_NUMBER_SCROLLER);
			EXPECT_EQ(obs_property_float_min(p), row.min);
			EXPECT_EQ(obs_property_float_max(p), row.max);
			EXPECT_EQ(obs_property_float_step(p), row.step);
			break;
		case OBS_PROPERTY_INT:
			EXPECT_EQ(obs_property_int_type(p), OBS_NUMBER_SLIDER);
			EXPECT_EQ(obs_property_int_min(p), int(row.min));
			EXPECT_EQ(obs_property_int_max(p), int(row.max));
			EXPECT_EQ(obs_property_int_step(p), int(row.step));
			break;
		case OBS_PROPERTY_PATH:
			EXPECT_EQ(obs_property_path_type(p), OBS_PATH_FILE_SAVE);
			/* libobs 29 keeps the filter only for OBS_PATH_FILE, so it cannot be read back. */
			EXPECT_EQ(obs_property_path_default_path(p), nullptr);
			break;
		case OBS_PROPERTY_BUTTON:
		case OBS_PROPERTY_BOOL:
			break;
		case OBS_PROPERTY_TEXT:
			EXPECT_EQ(obs_property_text_type(p), status ? OBS_TEXT_INFO : OBS_TEXT_DEFAULT);
			break;
		default:
			ADD_FAILURE() << "unexpected property type";
		}
	}
}

// The sheet must be complete with a null instance, since libobs can ask for the properties of a
// source type before any source exists.
TEST(properties, sheet_without_an_instance)
{
	obs_properties_t *props = get_properties(nullptr);
	ASSERT_NE(props, nullptr);
	expect_sheet(props);
	// The sheet belongs to the caller of get_properties, so each test destroys the one it asked
	// for.
	obs_properties_destroy(props);
}

/* A record without a target: the level texts carry no sizes. */
TEST(properties, sheet_with_an_instance_is_the_same)
{
	lensfold_data record = unit::zeroed_record();
	// Detail and mono are moved off their zero values to show that the labels, items and
	// visibility don't follow the record's settings.
	record.detail = 3;
	record.mono = true;
	obs_properties_t *props = get_properties(&record);
	ASSERT_NE(props, nullptr);
	expect_sheet(props);
	obs_properties_destroy(props);
}

} // namespace
