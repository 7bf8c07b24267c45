/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The property sheet as the host builds it for a filter instance: the detail-level list with
 * the sizes each level would give, and the unsquish mesh export. */

#include "expected-meshes.h"
#include "host-fixture.h"
#include "known-circles.h"
#include "product-support.h"
#include "lensfold-settings.h"
#include "stereo-scene.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <pwd.h>
#include <unistd.h>

namespace {

using level_texts = std::array<const char *, 6>;

/* What the host shows for a filter without an instance or without a target. */
const level_texts bare_texts = {"1 - Original", "2 - High",       "3 - Medium-High",
				"4 - Medium",   "5 - Medium-Low", "6 - Low"};
const level_texts level_keys = {"1", "2", "3", "4", "5", "6"};

const std::vector<std::string> expected_names = {
	"vformat",
	"sformat",
	"fisheye_rotation_degrees",
	"left_circle_center_x",
	"left_circle_center_y",
	"left_circle_diameter",
	"left_fov_degrees",
	"right_circle_center_x",
	"right_circle_center_y",
	"right_circle_diameter",
	"right_fov_degrees",
	"lenses_swapped",
	"output_size",
	"eye_height",
	"detail",
	"lens_projection",
	"left_yaw_degrees",
	"left_pitch_degrees",
	"left_roll_degrees",
	"right_yaw_degrees",
	"right_pitch_degrees",
	"right_roll_degrees",
	"calibration_view",
	"detect_circles",
	"align_eyes",
	"align_eyes_lenses",
	"align_eyes_status",
	"sampling",
	"mesh_export_path",
	"mesh_export_path_typed",
	"export_mesh",
	"mesh_export_status",
	"fit_canvas",
	"fit_canvas_status",
	"renderer_status",
};

std::vector<std::string> names_of(obs_properties_t *props)
{
	std::vector<std::string> names;
	for (obs_property_t *p = obs_properties_first(props); p; obs_property_next(&p))
		names.emplace_back(obs_property_name(p));
	return names;
}

/* Checks the three properties after the eleven settings, with the level list's texts. */
void expect_product_properties(obs_properties_t *props, const level_texts &texts)
{
	ASSERT_EQ(names_of(props), expected_names);

	obs_property_t *detail = obs_properties_get(props, "detail");
	EXPECT_STREQ(obs_property_description(detail), "Detail level");
	ASSERT_EQ(obs_property_get_type(detail), OBS_PROPERTY_LIST);
	EXPECT_EQ(obs_property_list_type(detail), OBS_COMBO_TYPE_LIST);
	EXPECT_EQ(obs_property_list_format(detail), OBS_COMBO_FORMAT_STRING);
	ASSERT_EQ(obs_property_list_item_count(detail), 6u);
	for (size_t i = 0; i < 6; i++) {
		SCOPED_TRACE(testing::Message() << "level slot " << i);
		EXPECT_STREQ(obs_property_list_item_name(detail, i), texts[i]);
		EXPECT_STREQ(obs_property_list_item_string(detail, i), level_keys[i]);
	}

	obs_property_t *path = obs_properties_get(props, "mesh_export_path");
	EXPECT_STREQ(obs_property_description(path), "Unsquish mesh file");
	ASSERT_EQ(obs_property_get_type(path), OBS_PROPERTY_PATH);
	EXPECT_EQ(obs_property_path_type(path), OBS_PATH_FILE_SAVE);
	/* libobs 29 keeps a path's file filter only for open dialogs and drops it for save dialogs;
	 * where it is kept it must be ours. */
	if (const char *filter = obs_property_path_filter(path)) {
		EXPECT_STREQ(filter, "Wavefront OBJ (*.obj)");
	}

	obs_property_t *button = obs_properties_get(props, "export_mesh");
	EXPECT_STREQ(obs_property_description(button), "Export unsquish mesh");
	EXPECT_EQ(obs_property_get_type(button), OBS_PROPERTY_BUTTON);
}

struct sheet_case {
	const char *name;
	uint32_t base_width, base_height;
	const char *settings;
	level_texts texts;
};

/* clang-format off */
const sheet_case sheet_cases[] = {
	{"stereo_fisheye", 3840, 1920, "{}",
	 {"1 - Original (3840 x 1920)", "2 - High (3360 x 1680)", "3 - Medium-High (2880 x 1440)",
	  "4 - Medium (2592 x 1296)", "5 - Medium-Low (2592 x 1296)", "6 - Low (2192 x 1104)"}},
	/* Every item shows its own level's size, whichever level is chosen. */
	{"chosen_level_changes_nothing", 3840, 1920, R"({"detail":"6"})",
	 {"1 - Original (3840 x 1920)", "2 - High (3360 x 1680)", "3 - Medium-High (2880 x 1440)",
	  "4 - Medium (2592 x 1296)", "5 - Medium-Low (2592 x 1296)", "6 - Low (2192 x 1104)"}},
	/* Mono: a UHD height counts as 1920 and the eye is square. */
	{"mono_fisheye_uhd", 3840, 2160, R"({"sformat":"mono"})",
	 {"1 - Original (1920 x 1920)", "2 - High (1680 x 1680)", "3 - Medium-High (1440 x 1440)",
	  "4 - Medium (1296 x 1296)", "5 - Medium-Low (1296 x 1296)", "6 - Low (1104 x 1104)"}},
	/* Mono 2D keeps the width; 945 rounds up to 960. */
	{"mono_2d", 1920, 1080, R"({"sformat":"mono","vformat":"2D"})",
	 {"1 - Original (1920 x 1080)", "2 - High (1680 x 960)", "3 - Medium-High (1440 x 816)",
	  "4 - Medium (1296 x 736)", "5 - Medium-Low (1296 x 736)", "6 - Low (1104 x 624)"}},
	{"mono_2d_uhd", 3840, 2160, R"({"sformat":"mono","vformat":"2D"})",
	 {"1 - Original (3840 x 1920)", "2 - High (3360 x 1680)", "3 - Medium-High (2880 x 1440)",
	  "4 - Medium (2592 x 1296)", "5 - Medium-Low (2592 x 1296)", "6 - Low (2192 x 1104)"}},
	/* Stereo keeps a UHD height. */
	{"stereo_2d_uhd", 3840, 2160, R"({"vformat":"2D"})",
	 {"1 - Original (3840 x 2160)", "2 - High (3360 x 1904)", "3 - Medium-High (2880 x 1632)",
	  "4 - Medium (2592 x 1456)", "5 - Medium-Low (2592 x 1456)", "6 - Low (2192 x 1232)"}},
	/* Only the first level is not rounded to 16. */
	{"odd_size", 1001, 501, "{}",
	 {"1 - Original (1001 x 501)", "2 - High (880 x 448)", "3 - Medium-High (752 x 384)",
	  "4 - Medium (688 x 352)", "5 - Medium-Low (688 x 352)", "6 - Low (576 x 288)"}},
};
/* clang-format on */

void PrintTo(const sheet_case &c, std::ostream *os)
{
	*os << c.name;
}

class sheet_test : public filtered_input_test {};

class property_sheet : public sheet_test, public ::testing::WithParamInterface<sheet_case> {};

TEST_P(property_sheet, lists_each_level_with_its_size)
{
	const sheet_case &c = GetParam();
	attach(c.base_width, c.base_height, c.settings);
	obs_properties_t *props = obs_source_properties(filter);
	ASSERT_NE(props, nullptr);
	expect_product_properties(props, c.texts);
	obs_properties_destroy(props);
}

INSTANTIATE_TEST_SUITE_P(cases, property_sheet, ::testing::ValuesIn(sheet_cases),
			 [](const auto &info) { return std::string(info.param.name); });

TEST_F(sheet_test, sizes_follow_the_input_when_the_sheet_is_built_again)
{
	attach(3840, 1920, "{}");
	obs_host::set_input_picture(input, 1920, 960, {});
	ASSERT_TRUE(obs_host::wait_ticks(3));
	obs_properties_t *props = obs_source_properties(filter);
	expect_product_properties(props,
				  {"1 - Original (1920 x 960)", "2 - High (1680 x 848)", "3 - Medium-High (1440 x 720)",
				   "4 - Medium (1296 x 656)", "5 - Medium-Low (1296 x 656)", "6 - Low (1104 x 560)"});
	obs_properties_destroy(props);
}

TEST_F(sheet_test, without_an_instance_the_levels_carry_their_texts_alone)
{
	obs_properties_t *props = obs_get_source_properties("lensfold");
	ASSERT_NE(props, nullptr);
	expect_product_properties(props, bare_texts);
	obs_properties_destroy(props);
}

TEST_F(sheet_test, without_a_target_the_levels_carry_their_texts_alone)
{
	filter = obs_host::add_filter(nullptr, "{}");
	ASSERT_TRUE(filter);
	ASSERT_TRUE(obs_host::wait_ticks(2));
	obs_properties_t *props = obs_source_properties(filter);
	expect_product_properties(props, bare_texts);
	obs_properties_destroy(props);
}

/* Not the working directory, which for a host started from a desktop menu can be anywhere. */
TEST_F(sheet_test, mesh_file_defaults_to_the_home_directory)
{
	const char *home = getenv("HOME");
	std::string expected_home = home && *home ? home : getpwuid(getuid())->pw_dir;
	if (expected_home.back() != '/')
		expected_home += '/';

	obs_data_t *defaults = obs_get_source_defaults("lensfold");
	EXPECT_EQ(std::string(obs_data_get_default_string(defaults, "mesh_export_path")),
		  expected_home + "unsquish.obj");
	obs_data_release(defaults);
}

/* Which properties the sheet shows for each input format and layout, as the host's property view
 * applies the settings being edited (which runs the sheet's modified callbacks). */
struct visibility_case {
	const char *name;
	const char *settings;
	bool lens, right_lens; /* the rotation and the left lens's fields; the right lens's */
};

/* clang-format off */
const visibility_case visibility_cases[] = {
	{"fisheye_stereo", R"({"vformat":"fisheye","sformat":"stereo"})", true, true},
	{"fisheye_by_default", "{}", true, true},
	{"fisheye_mono", R"({"sformat":"mono"})", true, false},
	{"erp_stereo", R"({"vformat":"erp"})", false, false},
	{"erp_mono", R"({"vformat":"erp","sformat":"mono"})", false, false},
	{"flat_stereo", R"({"vformat":"2D"})", false, false},
	{"flat_mono", R"({"vformat":"2D","sformat":"mono"})", false, false},
	/* Values outside the lists mean fisheye and stereo, as the filter reads them. */
	{"unknown_values", R"({"vformat":"ERP","sformat":"Mono"})", true, true},
};
/* clang-format on */

void PrintTo(const visibility_case &c, std::ostream *os)
{
	*os << c.name;
}

class sheet_visibility : public sheet_test, public ::testing::WithParamInterface<visibility_case> {};

TEST_P(sheet_visibility, shows_only_what_applies)
{
	const visibility_case &c = GetParam();
	attach(3840, 1920, "{}");
	obs_properties_t *props = obs_source_properties(filter);
	OBSDataAutoRelease settings = obs_data_create_from_json(c.settings);
	obs_properties_apply_settings(props, settings);

	const char *lens[] = {"fisheye_rotation_degrees", "left_circle_center_x", "left_circle_center_y",
			      "left_circle_diameter",     "left_fov_degrees",     "lens_projection",
			      "left_yaw_degrees",         "left_pitch_degrees",   "left_roll_degrees",
			      "calibration_view",         "detect_circles"};
	const char *right[] = {"right_circle_center_x", "right_circle_center_y",
			       "right_circle_diameter", "right_fov_degrees",
			       "right_yaw_degrees",     "right_pitch_degrees",
			       "right_roll_degrees",    "align_eyes",
			       "align_eyes_lenses"};
	const char *always[] = {"vformat",    "sformat", "detail", "mesh_export_path", "mesh_export_path_typed",
				"export_mesh"};
	for (const char *key : lens)
		EXPECT_EQ(obs_property_visible(obs_properties_get(props, key)), c.lens) << key;
	for (const char *key : right)
		EXPECT_EQ(obs_property_visible(obs_properties_get(props, key)), c.right_lens) << key;
	for (const char *key : always)
		EXPECT_TRUE(obs_property_visible(obs_properties_get(props, key))) << key;
	obs_properties_destroy(props);
}

INSTANTIATE_TEST_SUITE_P(cases, sheet_visibility, ::testing::ValuesIn(visibility_cases),
			 [](const auto &info) { return std::string(info.param.name); });

/* The level list follows the layout being edited at once, before the filter has ticked with it:
 * switching to mono shows the square eye's sizes, not the stereo frame's. */
TEST_F(sheet_test, level_sizes_follow_the_settings_being_edited)
{
	attach(3840, 1920, "{}");
	obs_properties_t *props = obs_source_properties(filter);
	const struct {
		const char *settings;
		level_texts texts;
	} steps[] = {
		{R"({"sformat":"mono"})",
		 {"1 - Original (1920 x 1920)", "2 - High (1680 x 1680)", "3 - Medium-High (1440 x 1440)",
		  "4 - Medium (1296 x 1296)", "5 - Medium-Low (1296 x 1296)", "6 - Low (1104 x 1104)"}},
		{R"({"sformat":"mono","vformat":"2D"})",
		 {"1 - Original (3840 x 1920)", "2 - High (3360 x 1680)", "3 - Medium-High (2880 x 1440)",
		  "4 - Medium (2592 x 1296)", "5 - Medium-Low (2592 x 1296)", "6 - Low (2192 x 1104)"}},
		{R"({"sformat":"stereo","vformat":"fisheye","detail":"6"})",
		 {"1 - Original (3840 x 1920)", "2 - High (3360 x 1680)", "3 - Medium-High (2880 x 1440)",
		  "4 - Medium (2592 x 1296)", "5 - Medium-Low (2592 x 1296)", "6 - Low (2192 x 1104)"}},
	};
	for (const auto &step : steps) {
		SCOPED_TRACE(step.settings);
		OBSDataAutoRelease settings = obs_data_create_from_json(step.settings);
		obs_properties_apply_settings(props, settings);
		expect_product_properties(props, step.texts);
	}
	obs_properties_destroy(props);
}

using known_circles::known_circle;

/* Two lens pictures on black with known round circles (see known-circles.h), in 8 bits. */
std::vector<uint8_t> dual_fisheye(uint32_t w, uint32_t h, const known_circle (&circles)[2])
{
	std::vector<uint8_t> rgba(size_t(w) * h * 4, 0);
	for (uint32_t y = 0; y < h; y++) {
		for (uint32_t x = 0; x < w; x++) {
			uint8_t *p = &rgba[(size_t(y) * w + x) * 4];
			p[3] = 255;
			const known_circle &c = known_circles::circle_at(circles, w, x);
			const double v = known_circles::shade(c, x, y) * known_circles::coverage(c, x, y);
			p[0] = uint8_t(std::lround(255 * v));
			p[1] = uint8_t(std::lround(220 * v));
			p[2] = uint8_t(std::lround(180 * v));
		}
	}
	return rgba;
}

using known_circles::wait_for_log;

class detect_button : public sheet_test {
protected:
	void click(const char *name)
	{
		obs_properties_t *props = obs_source_properties(filter);
		obs_property_t *button = obs_properties_get(props, name);
		ASSERT_NE(button, nullptr);
		EXPECT_FALSE(obs_property_button_clicked(button, filter));
		obs_properties_destroy(props);
		/* The host renders the source in its preview; here the test does. */
		obs_host::render(input);
	}

	void click_detect() { click("detect_circles"); }

	/* The rig's stereo picture, the filter's circles fitted to it, and more settings (JSON
	 * members without braces). */
	void attach_stereo(const reference::stereo_rig &rig, const char *more)
	{
		char settings[256];
		const double d = reference::stereo_circle_diameter(rig);
		snprintf(settings, sizeof(settings), R"({"left_circle_diameter":%.6f,"right_circle_diameter":%.6f,%s})",
			 d, d, more);
		attach(uint32_t(rig.width), uint32_t(rig.height), settings, reference::stereo_fisheye(rig).rgba);
	}

	double setting_now(const char *key)
	{
		OBSDataAutoRelease now = obs_source_get_settings(filter);
		return obs_data_get_double(now, key);
	}
};

/* The next frame is read back, the circles fitted off the video thread, and the six settings
 * set through the host: a 16:9 frame with off-centre circles of different sizes. */
TEST_F(detect_button, sets_the_circles_it_finds)
{
	const uint32_t w = 1600, h = 900;
	const known_circle truth[2] = {{410.5, 440.25, 380.0}, {1195.0, 455.5, 368.5}};
	attach(w, h, "{}", dual_fisheye(w, h, truth));
	obs_host::clear_log();
	click_detect();
	ASSERT_NE(wait_for_log("[Lensfold] Detected lens circles"), "");
	ASSERT_TRUE(obs_host::wait_ticks(3));

	known_circles::expect_circles_set(filter, truth, w, h);
	/* And the filter draws with them from the next tick on. */
	EXPECT_NEAR(record()->left_center_x * w, truth[0].cx, 0.5);
}

TEST_F(detect_button, says_why_it_finds_nothing_and_changes_nothing)
{
	attach(640, 320, R"({"left_circle_diameter":0.9})", std::vector<uint8_t>(640 * 320 * 4, 128));
	obs_host::clear_log();
	click_detect();
	EXPECT_NE(wait_for_log("[Lensfold] Couldn't detect lens circles: "), "");
	OBSDataAutoRelease settings = obs_source_get_settings(filter);
	EXPECT_EQ(obs_data_get_double(settings, "left_circle_diameter"), 0.9);
	EXPECT_FALSE(obs_data_has_user_value(settings, "right_circle_diameter"));
}

/* "Align eyes": the next frame is read back, the turn between the lenses measured off the video
 * thread, and the orientation settings set through the host, added to what they were: a stereo
 * picture of a scene with depth, the right lens turned against the left. */
TEST_F(detect_button, align_eyes_turns_both_lenses_half_each)
{
	reference::stereo_rig rig;
	rig.width = 1024;
	rig.height = 512;
	rig.right_turn = {0.4, 1.5, -0.8};
	attach_stereo(rig, R"("left_roll_degrees":0.25)");
	obs_host::clear_log();
	click("align_eyes");
	const std::string line = wait_for_log("[Lensfold] Aligned the eyes in 1024x512: ");
	ASSERT_NE(line, "");
	EXPECT_NE(line.find(" px after; right lens against left: yaw "), std::string::npos) << line;
	ASSERT_TRUE(obs_host::wait_ticks(3));

	auto get = [&](const char *key) {
		return setting_now(key);
	};
	EXPECT_NEAR(get("right_pitch_degrees"), 0.75, 0.05);
	EXPECT_NEAR(get("left_pitch_degrees"), -0.75, 0.05);
	/* The left lens's roll was 0.25 before: the turn adds to it, half each, so the lenses' mean
	 * roll stays and their difference becomes the turn between them. */
	EXPECT_NEAR(get("right_roll_degrees") - get("left_roll_degrees"), -0.8, 0.05);
	EXPECT_NEAR(get("left_roll_degrees") + get("right_roll_degrees"), 0.25, 0.05);

	/* The log gives what the run added to each setting, not the totals. */
	const size_t at = line.find("; this run turned the left lens by yaw ");
	ASSERT_NE(at, std::string::npos) << line;
	double added[6] = {};
	ASSERT_EQ(
		sscanf(line.c_str() + at,
		       "; this run turned the left lens by yaw %lf, pitch %lf, roll %lf and the right lens by yaw %lf, "
		       "pitch %lf, roll %lf degrees",
		       &added[0], &added[1], &added[2], &added[3], &added[4], &added[5]),
		6)
		<< line;
	const char *keys[6] = {"left_yaw_degrees",  "left_pitch_degrees",  "left_roll_degrees",
			       "right_yaw_degrees", "right_pitch_degrees", "right_roll_degrees"};
	for (int i = 0; i < 6; i++)
		EXPECT_NEAR(added[i], get(keys[i]) - (i == 2 ? 0.25 : 0.0), 0.0006) << keys[i];
}

/* Under swapped lenses the left lens's picture is the right half's: the turn found is still the
 * right lens's against the left, and goes to the right lens's keys; with the left lens kept, all
 * of it. */
TEST_F(detect_button, align_eyes_turns_the_right_lens_when_the_lenses_are_swapped)
{
	reference::stereo_rig rig;
	rig.width = 1024;
	rig.height = 512;
	rig.right_turn = {0.4, 1.5, -0.8};
	rig.lenses_swapped = true;
	attach_stereo(rig, R"("lenses_swapped":true,"align_eyes_lenses":"right")");
	obs_host::clear_log();
	click("align_eyes");
	ASSERT_NE(wait_for_log("[Lensfold] Aligned the eyes in 1024x512: "), "");
	ASSERT_TRUE(obs_host::wait_ticks(3));

	EXPECT_NEAR(setting_now("right_yaw_degrees"), 0.4, 0.05);
	EXPECT_NEAR(setting_now("right_pitch_degrees"), 1.5, 0.05);
	EXPECT_NEAR(setting_now("right_roll_degrees"), -0.8, 0.05);
	for (const char *kept : {"left_yaw_degrees", "left_pitch_degrees", "left_roll_degrees"})
		EXPECT_EQ(setting_now(kept), 0.0) << kept;
}

/* Each refusal on the button's thread is a log line, the settings untouched and the host alive:
 * a flat picture, the layouts without two lens pictures, and a picture too small for one (with
 * circle settings that once put OpenCV's mask outside it, an exception that ended the host). */
TEST_F(detect_button, align_eyes_says_why_it_changes_nothing)
{
	const struct {
		const char *name;
		uint32_t width, height;
		const char *settings;
		const char *reason;
	} cases[] = {
		{"no detail", 640, 320, R"({"right_pitch_degrees":0.5})",
		 "the left lens picture has too little detail"},
		{"ERP", 640, 320, R"({"right_pitch_degrees":0.5,"vformat":"erp"})",
		 "the input is set to 180-degree ERP"},
		{"2D", 640, 320, R"({"right_pitch_degrees":0.5,"vformat":"2D"})", "the input is set to 2D"},
		{"mono", 640, 320, R"({"right_pitch_degrees":0.5,"sformat":"mono"})", "the output is set to mono"},
		{"small", 40, 40,
		 R"({"right_pitch_degrees":0.5,"left_circle_center_x":0.9,"right_circle_center_x":0.2})",
		 "no picture, or smaller than 64 x 32 pixels"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<uint8_t> rgba(size_t(c.width) * c.height * 4);
		for (size_t i = 0; i < rgba.size(); i++)
			rgba[i] = c.width < 64 ? uint8_t(i * 7919 >> 3) : 128;
		release_sources();
		attach(c.width, c.height, c.settings, rgba);
		obs_host::clear_log();
		click("align_eyes");
		EXPECT_NE(wait_for_log((std::string("[Lensfold] Couldn't align the eyes: ") + c.reason).c_str()), "");
		OBSDataAutoRelease settings = obs_source_get_settings(filter);
		EXPECT_EQ(obs_data_get_double(settings, "right_pitch_degrees"), 0.5);
		EXPECT_FALSE(obs_data_has_user_value(settings, "left_pitch_degrees"));
	}
}

/* The path can be chosen in the save dialog or typed: either field sets the other. */
TEST_F(sheet_test, the_typed_path_and_the_chosen_path_are_one)
{
	attach(3840, 1920, "{}");
	obs_properties_t *props = obs_source_properties(filter);
	OBSDataAutoRelease settings = obs_data_create_from_json(R"({"mesh_export_path":"/tmp/chosen.obj"})");
	obs_properties_apply_settings(props, settings);
	EXPECT_STREQ(obs_data_get_string(settings, "mesh_export_path_typed"), "/tmp/chosen.obj");

	obs_data_set_string(settings, "mesh_export_path_typed", "/tmp/typed.obj");
	/* A keystroke never reloads the sheet: the host would rebuild the field being typed into,
	 * and drop the keys that come meanwhile. A path chosen in the dialog does, to show it. */
	EXPECT_FALSE(obs_property_modified(obs_properties_get(props, "mesh_export_path_typed"), settings));
	EXPECT_STREQ(obs_data_get_string(settings, "mesh_export_path"), "/tmp/typed.obj");
	obs_data_set_string(settings, "mesh_export_path", "/tmp/chosen-again.obj");
	EXPECT_TRUE(obs_property_modified(obs_properties_get(props, "mesh_export_path"), settings));
	EXPECT_STREQ(obs_data_get_string(settings, "mesh_export_path_typed"), "/tmp/chosen-again.obj");
	obs_properties_destroy(props);
}

/* The detection sets values the open sheet does not show: it asks the host to reload the sheet. */
TEST_F(detect_button, asks_the_sheet_to_reload_with_the_values_it_set)
{
	const uint32_t w = 1600, h = 900;
	const known_circle truth[2] = {{410.5, 440.25, 380.0}, {1195.0, 455.5, 368.5}};
	attach(w, h, "{}", dual_fisheye(w, h, truth));
	static volatile long reloads;
	reloads = 0;
	auto count = [](void *, calldata_t *) {
		reloads = reloads + 1;
	};
	signal_handler_connect(obs_source_get_signal_handler(filter), "update_properties", count, nullptr);
	obs_host::clear_log();
	click_detect();
	ASSERT_NE(wait_for_log("[Lensfold] Detected lens circles"), "");
	ASSERT_TRUE(obs_host::wait_ticks(2));
	signal_handler_disconnect(obs_source_get_signal_handler(filter), "update_properties", count, nullptr);
	EXPECT_EQ(reloads, 1);
}

/* Under swapped lenses the left settings are the left lens's: the right half's circle, half a
 * frame width to the left. */
TEST_F(detect_button, names_the_circles_per_lens_when_the_lenses_are_swapped)
{
	const uint32_t w = 1600, h = 900;
	const known_circle truth[2] = {{410.5, 440.25, 380.0}, {1195.0, 455.5, 368.5}};
	attach(w, h, R"({"lenses_swapped":true})", dual_fisheye(w, h, truth));
	obs_host::clear_log();
	click_detect();
	ASSERT_NE(wait_for_log("[Lensfold] Detected lens circles"), "");
	ASSERT_TRUE(obs_host::wait_ticks(3));
	const known_circle per_lens[2] = {{truth[1].cx - w / 2.0, truth[1].cy, truth[1].r},
					  {truth[0].cx + w / 2.0, truth[0].cy, truth[0].r}};
	known_circles::expect_circles_set(filter, per_lens, w, h);
}

/* Switching a calibration view off is logged as switching it on is: a log read after a stream
 * tells whether the view was still on. */
TEST_F(sheet_test, the_log_says_when_a_calibration_view_goes_off)
{
	attach(1024, 512, R"({"calibration_view":"circles"})");
	OBSDataAutoRelease off = obs_data_create_from_json(R"({"calibration_view":"off"})");
	obs_host::clear_log();
	obs_source_update(filter, off);
	ASSERT_TRUE(obs_host::wait_ticks(2));
	EXPECT_EQ(obs_host::count_log_lines("[Lensfold] Calibration view off"), 1);
}

/* The button as the host's property view presses it: obs_property_button_clicked with the filter
 * source, whose instance data libobs hands to the callback. */
class export_button : public sheet_test {
protected:
	product::scratch_dir dir;

	/* What the sheet shows of the export after the click: its text and whether it is an error. */
	struct outcome {
		bool refresh, visible;
		std::string text;
		obs_text_info_type type;
	};

	outcome click()
	{
		obs_properties_t *props = obs_source_properties(filter);
		obs_property_t *button = obs_properties_get(props, "export_mesh");
		EXPECT_NE(button, nullptr);
		outcome o = {};
		if (button) {
			o.refresh = obs_property_button_clicked(button, filter);
			obs_property_t *status = obs_properties_get(props, "mesh_export_status");
			o.visible = obs_property_visible(status);
			o.text = obs_property_description(status);
			o.type = obs_property_text_info_type(status);
		}
		obs_properties_destroy(props);
		return o;
	}

	std::string settings_with_path(const std::string &extra, const std::string &path)
	{
		obs_data_t *settings = obs_data_create_from_json(("{" + extra + "}").c_str());
		obs_data_set_string(settings, "mesh_export_path", path.c_str());
		std::string json = obs_data_get_json(settings);
		obs_data_release(settings);
		return json;
	}
};

struct click_case {
	const char *name;
	uint32_t base_width, base_height;
	const char *settings;
	const char *expected;
};

const click_case click_cases[] = {
	{"stereo_detail_2", 3840, 1920, R"("detail":"2")", expected::detail_2_obj.c_str()},
	{"stereo_detail_5", 3840, 1920, R"("detail":"5")", expected::detail_5_obj.c_str()},
	{"mono_2d_detail_2", 1920, 1080, R"("detail":"2","sformat":"mono","vformat":"2D")",
	 expected::mono_2d_detail_2_obj.c_str()},
};

void PrintTo(const click_case &c, std::ostream *os)
{
	*os << c.name;
}

class export_click : public export_button, public ::testing::WithParamInterface<click_case> {};

TEST_P(export_click, writes_the_mesh_of_the_current_sizes)
{
	const click_case &c = GetParam();
	const std::string path = dir.file("mesh.obj");
	attach(c.base_width, c.base_height, settings_with_path(c.settings, path).c_str());
	obs_host::clear_log();

	const outcome o = click();

	EXPECT_EQ(product::read_file(path), c.expected);
	EXPECT_EQ(product::entries(dir.path), std::vector<std::string>{"mesh.obj"});
	EXPECT_EQ(obs_host::count_log_lines("[Lensfold] Wrote unsquish mesh to " + path), 1);
	EXPECT_TRUE(o.refresh) << "the sheet is not redrawn with the outcome";
	EXPECT_TRUE(o.visible);
	EXPECT_EQ(o.text, "Wrote " + path);
	EXPECT_EQ(o.type, OBS_TEXT_INFO_NORMAL);
}

INSTANTIATE_TEST_SUITE_P(cases, export_click, ::testing::ValuesIn(click_cases),
			 [](const auto &info) { return std::string(info.param.name); });

/* Level 1 compresses nothing, so its mesh is the eye as it is: the sheet says so beside the file. */
TEST_F(export_button, says_that_level_1_needs_no_mesh)
{
	const std::string path = dir.file("mesh.obj");
	attach(1024, 512, settings_with_path(R"("detail":"1")", path).c_str());
	const outcome o = click();
	EXPECT_TRUE(o.visible);
	EXPECT_EQ(o.text.rfind("Wrote " + path + ", but detail level 1 compresses nothing", 0), 0u) << o.text;
	EXPECT_EQ(o.type, OBS_TEXT_INFO_WARNING);
}

/* "Fit the canvas to this output" hands the filter's output size to OBS Studio's frontend, through
 * the procedure lensfold-vr180 registers, and shows its answer; without the module it says what is
 * missing. */
TEST_F(sheet_test, fit_canvas_asks_the_frontend_for_the_output_size)
{
	attach(3840, 2160, R"({"detail":"4"})");
	struct asked {
		long long width = 0, height = 0;
	};
	static asked got;
	got = {};
	auto answer = [](void *, calldata_t *cd) {
		got.width = calldata_int(cd, "width");
		got.height = calldata_int(cd, "height");
		calldata_set_bool(cd, "done", true);
		calldata_set_string(cd, "message", "Canvas and output set");
	};
	auto press = [&](std::string &text, obs_text_info_type &type) {
		obs_properties_t *props = obs_source_properties(filter);
		EXPECT_TRUE(obs_property_button_clicked(obs_properties_get(props, "fit_canvas"), filter));
		obs_property_t *status = obs_properties_get(props, "fit_canvas_status");
		EXPECT_TRUE(obs_property_visible(status));
		text = obs_property_description(status);
		type = obs_property_text_info_type(status);
		obs_properties_destroy(props);
	};
	std::string text;
	obs_text_info_type type;
	press(text, type);
	EXPECT_EQ(text.rfind("Canvas not changed: this needs OBS Studio with the lensfold-vr180 module", 0), 0u)
		<< text;
	EXPECT_EQ(type, OBS_TEXT_INFO_ERROR);

	proc_handler_add(obs_get_proc_handler(),
			 "void lensfold_fit_canvas(in int width, in int height, out bool done, out string message)",
			 answer, nullptr);
	press(text, type);
	EXPECT_EQ(got.width, record()->out_width);
	EXPECT_EQ(got.height, record()->out_height);
	EXPECT_EQ(got.width, 2592); /* 3840 x 2160 at detail 4 */
	EXPECT_EQ(text, "Canvas and output set");
	EXPECT_EQ(type, OBS_TEXT_INFO_NORMAL);
}

/* Square eyes: the heights the sheet offers carry the sizes they give, the lenses' own first, and
 * the level list the sizes of the square eyes; the height applies to square eyes only. */
TEST_F(sheet_test, square_eye_heights_carry_their_sizes)
{
	attach(3840, 2160, R"({"left_circle_diameter":0.889,"right_circle_diameter":0.889})");
	obs_properties_t *props = obs_source_properties(filter);
	OBSDataAutoRelease settings = obs_source_get_settings(filter);
	obs_property_t *heights = obs_properties_get(props, "eye_height");
	obs_property_t *levels = obs_properties_get(props, "detail");
	obs_properties_apply_settings(props, settings);
	EXPECT_FALSE(obs_property_visible(heights));
	EXPECT_STREQ(obs_property_list_item_name(levels, 0), "1 - Original (3840 x 2160)");

	obs_data_set_string(settings, "output_size", "square");
	obs_data_set_int(settings, "eye_height", 2048);
	EXPECT_TRUE(obs_property_modified(obs_properties_get(props, "output_size"), settings));
	EXPECT_TRUE(obs_property_visible(heights));
	ASSERT_EQ(obs_property_list_item_count(heights), 5u);
	EXPECT_STREQ(obs_property_list_item_name(heights, 0), "As the lenses resolve (3872 x 1936)");
	EXPECT_EQ(obs_property_list_item_int(heights, 0), 0);
	EXPECT_STREQ(obs_property_list_item_name(heights, 2), "5760 x 2880");
	EXPECT_STREQ(obs_property_list_item_name(levels, 0), "1 - Original (4096 x 2048)");
	EXPECT_STREQ(obs_property_list_item_name(levels, 3), "4 - Medium (2752 x 1376)");

	obs_data_set_string(settings, "vformat", "2D");
	obs_property_modified(obs_properties_get(props, "vformat"), settings);
	EXPECT_FALSE(obs_property_visible(heights));
	EXPECT_FALSE(obs_property_visible(obs_properties_get(props, "output_size")));
	obs_properties_destroy(props);
}

/* An outcome names a file of the sizes it was written for: another level hides it. */
TEST_F(export_button, another_level_hides_the_outcome)
{
	attach(3840, 1920, settings_with_path(R"("detail":"2")", dir.file("mesh.obj")).c_str());
	obs_properties_t *props = obs_source_properties(filter);
	obs_property_t *status = obs_properties_get(props, "mesh_export_status");
	ASSERT_TRUE(obs_property_button_clicked(obs_properties_get(props, "export_mesh"), filter));
	ASSERT_TRUE(obs_property_visible(status));
	OBSDataAutoRelease settings = obs_source_get_settings(filter);
	obs_data_set_string(settings, "detail", "3");
	EXPECT_TRUE(obs_property_modified(obs_properties_get(props, "detail"), settings));
	EXPECT_FALSE(obs_property_visible(status));
	obs_properties_destroy(props);
}

/* A new path typed after an export clears the outcome, which names the path before: the sheet
 * reloads once for it, and the next keystrokes do not. */
TEST_F(export_button, a_new_typed_path_clears_the_outcome)
{
	attach(3840, 1920, settings_with_path(R"("detail":"2")", dir.file("mesh.obj")).c_str());
	obs_properties_t *props = obs_source_properties(filter);
	obs_property_t *status = obs_properties_get(props, "mesh_export_status");
	obs_property_t *typed = obs_properties_get(props, "mesh_export_path_typed");
	ASSERT_TRUE(obs_property_button_clicked(obs_properties_get(props, "export_mesh"), filter));
	ASSERT_TRUE(obs_property_visible(status));
	OBSDataAutoRelease settings = obs_source_get_settings(filter);
	obs_data_set_string(settings, "mesh_export_path_typed", dir.file("o").c_str());
	EXPECT_TRUE(obs_property_modified(typed, settings));
	EXPECT_FALSE(obs_property_visible(status));
	obs_data_set_string(settings, "mesh_export_path_typed", dir.file("ot").c_str());
	EXPECT_FALSE(obs_property_modified(typed, settings));
	obs_properties_destroy(props);
}

/* A software renderer lags from a 4K canvas on: the sheet and the log say so and name the
 * converter; below, or on a GPU, nothing is said. The tests' canvas is small: the line is hidden. */
TEST_F(sheet_test, a_software_renderer_at_a_4k_canvas_is_warned_of)
{
	const struct {
		uint32_t width, height;
		bool software;
		bool warned;
	} cases[] = {
		{3840, 1920, true, true},
		{7680, 3840, true, true},
		{3839, 2160, true, false},
		{3840, 1920, false, false},
	};
	for (const auto &c : cases) {
		const std::string text =
			lensfold::software_lag_text(c.width, c.height, c.software, "llvmpipe (LLVM 15)");
		EXPECT_EQ(!text.empty(), c.warned) << c.width << " x " << c.height;
		if (c.warned) {
			EXPECT_NE(text.find("llvmpipe (LLVM 15)"), std::string::npos) << text;
			EXPECT_NE(text.find(std::to_string(c.width) + " x " + std::to_string(c.height)),
				  std::string::npos);
			EXPECT_NE(text.find("will lag"), std::string::npos) << text;
			EXPECT_NE(text.find("lensfold-convert"), std::string::npos) << text;
		}
	}
	attach(1024, 512, "{}");
	obs_properties_t *props = obs_source_properties(filter);
	EXPECT_FALSE(obs_property_visible(obs_properties_get(props, "renderer_status")));
	obs_properties_destroy(props);
}

/* OBS Studio shows a tooltip as one line: every tooltip is broken into lines a reader takes in,
 * with its words as the table has them. */
TEST_F(sheet_test, tooltips_are_wrapped_to_a_readable_width)
{
	attach(3840, 1920, "{}");
	obs_properties_t *props = obs_source_properties(filter);
	size_t wrapped = 0;
	for (obs_property_t *p = obs_properties_first(props); p; obs_property_next(&p)) {
		const char *tip = obs_property_long_description(p);
		if (!tip)
			continue;
		std::string text = tip;
		size_t from = 0, lines = 0;
		for (size_t nl = 0; from <= text.size(); from = nl + 1, lines++) {
			nl = std::min(text.find('\n', from), text.size());
			const std::string line = text.substr(from, nl - from);
			EXPECT_TRUE(line.size() <= lensfold::tooltip_columns || line.find(' ') == std::string::npos)
				<< obs_property_name(p) << ": " << line;
		}
		wrapped += lines > 1;
	}
	EXPECT_GT(wrapped, 10u);
	obs_properties_destroy(props);

	const struct {
		const char *text, *lines;
	} cases[] = {
		{"", ""},
		{"short", "short"},
		{"kept\nbreaks", "kept\nbreaks"},
		{"a b", "a b"},
	};
	for (const auto &c : cases) {
		char out[64];
		lensfold::wrap_tooltip(c.text, out, sizeof(out));
		EXPECT_STREQ(out, c.lines);
	}
	/* Each line as full as the width allows. */
	std::string words;
	for (int i = 0; i < 40; i++)
		words += "word ";
	char out[512];
	lensfold::wrap_tooltip(words.c_str(), out, sizeof(out));
	const std::string first = std::string(out).substr(0, std::string(out).find('\n'));
	EXPECT_GT(first.size(), lensfold::tooltip_columns - 5);
	EXPECT_LE(first.size(), lensfold::tooltip_columns);
}

/* A program sets the path and presses the button at once, before the host has run update() for
 * the change (it does so at the next video tick): the new path must be the one written. */
TEST_F(export_button, uses_the_path_set_just_before_the_click)
{
	attach(3840, 1920, settings_with_path(R"("detail":"2")", dir.file("first.obj")).c_str());

	const std::string second = dir.file("second.obj");
	OBSDataAutoRelease change = obs_data_create();
	obs_data_set_string(change, "mesh_export_path", second.c_str());
	obs_source_update(filter, change);
	click();

	EXPECT_EQ(product::entries(dir.path), std::vector<std::string>{"second.obj"});
	EXPECT_EQ(product::read_file(second), std::string(expected::detail_2_obj).replace(2, 8, "second.obj"));
}

TEST_F(export_button, reports_a_path_it_cannot_write)
{
	const std::string path = dir.file("missing/mesh.obj");
	attach(3840, 1920, settings_with_path(R"("detail":"2")", path).c_str());
	obs_host::clear_log();

	const outcome o = click();

	EXPECT_EQ(obs_host::count_log_lines("[Lensfold] Couldn't write unsquish mesh to " + path +
					    ": No such file or directory"),
		  1);
	EXPECT_EQ(product::entries(dir.path), std::vector<std::string>{});
	EXPECT_TRUE(o.visible);
	EXPECT_EQ(o.text, "Couldn't write " + path + ": No such file or directory");
	EXPECT_EQ(o.type, OBS_TEXT_INFO_ERROR);
}

TEST_F(export_button, adds_the_obj_extension_to_a_bare_name)
{
	const std::string bare = dir.file("left-eye");
	attach(3840, 1920, settings_with_path(R"("detail":"2")", bare).c_str());
	const outcome o = click();
	EXPECT_EQ(product::entries(dir.path), std::vector<std::string>{"left-eye.obj"});
	EXPECT_EQ(o.text, "Wrote " + bare + ".obj");
}

TEST_F(export_button, says_when_there_is_no_mesh_yet)
{
	filter = obs_host::add_filter(nullptr, settings_with_path("", dir.file("mesh.obj")).c_str());
	ASSERT_TRUE(obs_host::wait_ticks(2));
	const outcome o = click();
	EXPECT_EQ(product::entries(dir.path), std::vector<std::string>{});
	EXPECT_EQ(o.text.rfind("No mesh yet", 0), 0u) << o.text;
	EXPECT_EQ(o.type, OBS_TEXT_INFO_ERROR);
}

/* The same export through the source's procedure "export_mesh", as the converter calls it: the
 * file written, or the errno of the failure, in the call data; the log lines as for the button. */
class export_procedure : public export_button {
protected:
	struct result {
		bool called;
		std::string path;
		long long error;
	};

	result call()
	{
		calldata_t cd;
		calldata_init(&cd);
		result r = {};
		r.called = proc_handler_call(obs_source_get_proc_handler(filter), "export_mesh", &cd);
		const char *path = calldata_string(&cd, "path");
		r.path = path ? path : "";
		r.error = calldata_int(&cd, "error");
		calldata_free(&cd);
		return r;
	}
};

/* The file named in the settings (".obj" added to a bare name), and what the call says of it. */
struct procedure_case {
	const char *name, *setting, *file;
	int error;
	const char *log_line;
	bool written;
};

const procedure_case procedure_cases[] = {
	{"written", "mesh", "mesh.obj", 0, "[Lensfold] Wrote unsquish mesh to ", true},
	{"unwritable", "missing/mesh.obj", "missing/mesh.obj", ENOENT, "[Lensfold] Couldn't write unsquish mesh to ",
	 false},
};

void PrintTo(const procedure_case &c, std::ostream *os)
{
	*os << c.name;
}

class export_call : public export_procedure, public ::testing::WithParamInterface<procedure_case> {};

TEST_P(export_call, returns_the_file_and_the_errno_of_the_write)
{
	const procedure_case &c = GetParam();
	const std::string file = dir.file(c.file);
	attach(3840, 1920, settings_with_path(R"("detail":"2")", dir.file(c.setting)).c_str());
	obs_host::clear_log();

	const result r = call();

	EXPECT_TRUE(r.called);
	EXPECT_EQ(r.error, c.error);
	EXPECT_EQ(r.path, file);
	EXPECT_EQ(product::entries(dir.path),
		  c.written ? std::vector<std::string>{c.file} : std::vector<std::string>{});
	if (c.written) {
		EXPECT_EQ(product::read_file(file), expected::detail_2_obj);
	}
	const std::string reason = c.error ? std::string(": ") + strerror(c.error) : "";
	EXPECT_EQ(obs_host::count_log_lines(c.log_line + file + reason), 1);
}

INSTANTIATE_TEST_SUITE_P(cases, export_call, ::testing::ValuesIn(procedure_cases),
			 [](const auto &info) { return std::string(info.param.name); });

TEST_F(export_procedure, returns_einval_when_there_is_no_mesh_yet)
{
	filter = obs_host::add_filter(nullptr, settings_with_path("", dir.file("mesh.obj")).c_str());
	ASSERT_TRUE(obs_host::wait_ticks(2));
	const result r = call();
	EXPECT_TRUE(r.called);
	EXPECT_EQ(r.error, EINVAL);
	EXPECT_EQ(product::entries(dir.path), std::vector<std::string>{});
}

} // namespace
