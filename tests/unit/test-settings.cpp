/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Defaults and update(): the settings turned into the record's typed fields. */

#include "unit-support.h"
#include "settings-table.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

using unit::run_update;
using unit::settings;
using unit::updated_record;

namespace {

// Takes the flag by reference and copies its storage, so the stored byte itself is compared and
// not its truth value. A bool left at 0xA5 would count as true in an ordinary comparison, or
// behave unpredictably; here it differs from both 0x00 and 0x01.
uint8_t raw_byte(const bool &b)
{
	uint8_t byte;
	memcpy(&byte, &b, 1);
	return byte;
}

/* Every field update() writes, compared byte for byte. */
void expect_same_settings_fields(const lensfold_data &actual, const lensfold_data &expected)
{
	// The flags go through raw_byte() because callers may start from a record filled with garbage:
	// a flag that update() did not write keeps the fill byte and shows up here.
	EXPECT_EQ(raw_byte(actual.input_erp), raw_byte(expected.input_erp));
	EXPECT_EQ(raw_byte(actual.mono), raw_byte(expected.mono));
	EXPECT_EQ(raw_byte(actual.input_2d), raw_byte(expected.input_2d));
	EXPECT_FLOAT_BITS(actual.left_center_x, expected.left_center_x);
	EXPECT_FLOAT_BITS(actual.left_center_y, expected.left_center_y);
	EXPECT_FLOAT_BITS(actual.left_diameter, expected.left_diameter);
	EXPECT_FLOAT_BITS(actual.left_fov, expected.left_fov);
	EXPECT_FLOAT_BITS(actual.right_center_x, expected.right_center_x);
	EXPECT_FLOAT_BITS(actual.right_center_y, expected.right_center_y);
	EXPECT_FLOAT_BITS(actual.right_diameter, expected.right_diameter);
	EXPECT_FLOAT_BITS(actual.right_fov, expected.right_fov);
	EXPECT_FLOAT_BITS(actual.rotation, expected.rotation);
	EXPECT_EQ(actual.detail, expected.detail);
}

// The settings object carries the filter's defaults, but vformat and sformat have none and read as
// "". That matches no item, so the format falls back to fisheye and the eye layout to stereo. The
// default circles sit in the middle of the two halves of a side-by-side frame, at 0.25 and 0.75 of
// its width.
TEST(defaults, new_filter_reads_fisheye_stereo_with_centred_circles)
{
	settings s;
	const lensfold_data r = updated_record(s);

	EXPECT_FALSE(r.input_erp);
	EXPECT_FALSE(r.input_2d);
	EXPECT_FALSE(r.mono);
	EXPECT_FLOAT_BITS(r.left_center_x, 0.25f);
	EXPECT_FLOAT_BITS(r.left_center_y, 0.5f);
	EXPECT_FLOAT_BITS(r.left_diameter, 1.0f);
	EXPECT_FLOAT_BITS(r.right_center_x, 0.75f);
	EXPECT_FLOAT_BITS(r.right_center_y, 0.5f);
	EXPECT_FLOAT_BITS(r.right_diameter, 1.0f);
	// The default of 180 degrees becomes radians: 180 * pi / 180 is pi, which as a float is
	// 3.1415927.
	EXPECT_FLOAT_BITS(r.left_fov, 3.1415927f);
	EXPECT_FLOAT_BITS(r.right_fov, 3.1415927f);
	EXPECT_FLOAT_BITS(r.rotation, 0.0f);
	// The level's default key is "1", the first level, so the index stored is 0.
	EXPECT_EQ(r.detail, 0);
}

/* Sets an environment variable for a scope and puts the old value back. */
class scoped_env {
public:
	// Keeps the name pointer without copying it, so the string must outlive the object; the tests
	// here pass literals.
	scoped_env(const char *name, const char *value) : name(name)
	{
		const char *old = getenv(name);
		// Records whether the variable existed at all, since an empty value and an unset variable
		// must be restored differently.
		had_value = old != nullptr;
		if (old)
			previous = old;
		// Comes after the copy into previous: setenv() may invalidate the string that getenv()
		// returned. The last argument, 1, overwrites a value that is already there.
		setenv(name, value, 1);
	}
	~scoped_env()
	{
		// A variable that was not set before is removed again, not left behind as an empty string,
		// which later code could tell apart from unset.
		if (had_value)
			setenv(name, previous.c_str(), 1);
		else
			unsetenv(name);
	}

private:
	const char *name;
	bool had_value = false;
	std::string previous;
};

// Reads the default layer of the settings directly, then walks every item, so that a default which
// is added, dropped or turned into a user value fails the test.
TEST(defaults, declares_the_lens_defaults_and_the_mesh_file)
{
	// Has to be in place before get_defaults() runs, because the mesh path is built from HOME at
	// that moment. The fixed directory makes the expected path the same on every machine.
	scoped_env home("HOME", "/home/lensfold-test");
	// A new, empty object, so the keys collected below are just those that get_defaults()
	// declared.
	obs_data_t *s = obs_data_create();
	get_defaults(s);

	EXPECT_STREQ(obs_data_get_default_string(s, "detail"), "1");
	EXPECT_EQ(obs_data_get_default_int(s, "left_fov_degrees"), 180);
	EXPECT_EQ(obs_data_get_default_int(s, "right_fov_degrees"), 180);
	EXPECT_EQ(obs_data_get_default_double(s, "left_circle_center_x"), 0.25);
	EXPECT_EQ(obs_data_get_default_double(s, "left_circle_center_y"), 0.5);
	EXPECT_EQ(obs_data_get_default_double(s, "left_circle_diameter"), 1.0);
	EXPECT_EQ(obs_data_get_default_double(s, "right_circle_center_x"), 0.75);
	EXPECT_EQ(obs_data_get_default_double(s, "right_circle_center_y"), 0.5);
	EXPECT_EQ(obs_data_get_default_double(s, "right_circle_diameter"), 1.0);
	/* The unsquish mesh is exported to the home directory by default. */
	EXPECT_STREQ(obs_data_get_default_string(s, "mesh_export_path"), "/home/lensfold-test/unsquish.obj");
	EXPECT_STREQ(obs_data_get_default_string(s, "mesh_export_path_typed"), "/home/lensfold-test/unsquish.obj");
	EXPECT_STREQ(obs_data_get_default_string(s, "lens_projection"), "equidistant");
	EXPECT_STREQ(obs_data_get_default_string(s, "calibration_view"), "off");
	EXPECT_STREQ(obs_data_get_default_string(s, "sampling"), "balanced");
	EXPECT_STREQ(obs_data_get_default_string(s, "output_size"), "input");

	// These keys stay without a default on purpose of the check: they read as "" or 0, which
	// update() turns into fisheye, stereo and no rotation.
	for (const char *key : {"vformat", "sformat", "fisheye_rotation_degrees"}) {
		SCOPED_TRACE(key);
		EXPECT_FALSE(obs_data_has_default_value(s, key));
		EXPECT_FALSE(obs_data_has_user_value(s, key));
	}

	/* Defaults only, no user values, and nothing beyond these keys. */
	std::vector<std::string> keys;
	// obs_data_item_next() releases the item it leaves and takes a reference to the next, so a
	// loop that runs to the end holds nothing. Leaving the loop early would require releasing the
	// current item.
	for (obs_data_item_t *item = obs_data_first(s); item; obs_data_item_next(&item)) {
		keys.emplace_back(obs_data_item_get_name(item));
		EXPECT_TRUE(obs_data_item_has_default_value(item)) << keys.back();
		EXPECT_FALSE(obs_data_item_has_user_value(item)) << keys.back();
	}
	// Sorting makes the comparison independent of the order in which libobs lists the items. The
	// expected list must therefore stay in alphabetical order when a key is added.
	std::sort(keys.begin(), keys.end());
	const std::vector<std::string> expected = {
		"align_eyes_lenses",
		"calibration_view",
		"detail",
		"left_circle_center_x",
		"left_circle_center_y",
		"left_circle_diameter",
		"left_fov_degrees",
		"lens_projection",
		"mesh_export_path",
		"mesh_export_path_typed",
		"output_size",
		"right_circle_center_x",
		"right_circle_center_y",
		"right_circle_diameter",
		"right_fov_degrees",
		"sampling",
	};
	// An EXPECT and not an ASSERT, so that a mismatch still reaches the release below.
	EXPECT_EQ(keys, expected);
	obs_data_release(s);
}

// Covers a home directory without a trailing slash, one with it, and the root. For "/" the slash
// already there is the separator, giving "/unsquish.obj" and not "//unsquish.obj".
TEST(defaults, mesh_file_joins_the_home_directory_with_one_slash)
{
	const std::pair<const char *, const char *> cases[] = {
		{"/home/lensfold-test", "/home/lensfold-test/unsquish.obj"},
		{"/home/lensfold-test/", "/home/lensfold-test/unsquish.obj"},
		{"/", "/unsquish.obj"},
	};
	for (const auto &[home_dir, path] : cases) {
		SCOPED_TRACE(home_dir);
		// Lives for one pass of the loop, so HOME is back to its earlier value before the next
		// case saves and replaces it.
		scoped_env home("HOME", home_dir);
		obs_data_t *s = obs_data_create();
		get_defaults(s);
		EXPECT_STREQ(obs_data_get_default_string(s, "mesh_export_path"), path);
		obs_data_release(s);
	}
}

/* What the record makes of a text setting: the field it sets, as a number. */
using record_reading = int32_t (*)(const lensfold_data &);

// Folds two flags into one number. A record with both input_erp and input_2d set is contradictory
// and reads as -1, so it cannot pass as either format.
int32_t input_format(const lensfold_data &r)
{
	return r.input_erp ? (r.input_2d ? -1 : format_erp) : r.input_2d ? format_flat : format_fisheye;
}
int32_t eye_layout(const lensfold_data &r)
{
	return r.mono ? layout_mono : layout_stereo;
}
int32_t detail_index(const lensfold_data &r)
{
	return r.detail;
}
int32_t projection(const lensfold_data &r)
{
	return r.projection;
}
int32_t sampling(const lensfold_data &r)
{
	return r.sampling;
}
int32_t calibration_view(const lensfold_data &r)
{
	return r.calibration_view;
}

// One row sets a single key on top of the defaults, runs update() and passes the record to read,
// which picks the field concerned. Returning int32_t from each reader lets flags and indexes share
// one table.
struct text_case {
	const char *key, *value;
	record_reading read;
	int32_t expected;
};

/* Every text setting is compared exactly (same length, same bytes): any other value is the
 * default, the first item of its list, and for the detail level the empty slot 7. */
/* clang-format off */
const text_case text_cases[] = {
	{"vformat", "erp", input_format, format_erp},
	{"vformat", "2D", input_format, format_flat},
	{"vformat", "fisheye", input_format, format_fisheye},
	{"vformat", "", input_format, format_fisheye},
	{"vformat", "ERP", input_format, format_fisheye},
	{"vformat", "Erp", input_format, format_fisheye},
	{"vformat", "erp ", input_format, format_fisheye},
	{"vformat", " erp", input_format, format_fisheye},
	{"vformat", "er", input_format, format_fisheye},
	{"vformat", "2d", input_format, format_fisheye},
	{"vformat", "2D ", input_format, format_fisheye},
	{"vformat", "2D-video", input_format, format_fisheye},
	{"vformat", "180-degree ERP", input_format, format_fisheye},
	{"sformat", "mono", eye_layout, layout_mono},
	{"sformat", "stereo", eye_layout, layout_stereo},
	{"sformat", "", eye_layout, layout_stereo},
	{"sformat", "Mono", eye_layout, layout_stereo},
	{"sformat", "MONO", eye_layout, layout_stereo},
	{"sformat", "mono ", eye_layout, layout_stereo},
	{"sformat", " mono", eye_layout, layout_stereo},
	{"sformat", "Stereo (LR)", eye_layout, layout_stereo},
	{"detail", "1", detail_index, 0},
	{"detail", "2", detail_index, 1},
	{"detail", "3", detail_index, 2},
	{"detail", "4", detail_index, 3},
	{"detail", "5", detail_index, 4},
	{"detail", "6", detail_index, 5},
	{"detail", "7", detail_index, 7},
	{"detail", "0", detail_index, 7},
	{"detail", "01", detail_index, 7},
	{"detail", " 1", detail_index, 7},
	{"detail", "1 ", detail_index, 7},
	{"detail", "", detail_index, 7},
	{"detail", "10", detail_index, 7},
	{"detail", "8", detail_index, 7},
	{"detail", "12", detail_index, 7},
	{"detail", "1 - Original", detail_index, 7},
	{"lens_projection", "equidistant", projection, projection_equidistant},
	{"lens_projection", "equisolid", projection, projection_equisolid},
	{"lens_projection", "stereographic", projection, projection_stereographic},
	{"lens_projection", "Equisolid", projection, projection_equidistant},
	{"lens_projection", "", projection, projection_equidistant},
	{"sampling", "fast", sampling, sampling_fast},
	{"sampling", "balanced", sampling, sampling_balanced},
	{"sampling", "sharp", sampling, sampling_sharp},
	{"sampling", "sharp ", sampling, sampling_balanced},
	{"sampling", "", sampling, sampling_balanced},
	{"calibration_view", "off", calibration_view, calibration_off},
	{"calibration_view", "circles", calibration_view, calibration_circles},
	{"calibration_view", "overlay", calibration_view, calibration_overlay},
	{"calibration_view", "Overlay", calibration_view, calibration_off},
	{"calibration_view", "", calibration_view, calibration_off},
};
/* clang-format on */

TEST(update, text_settings_are_compared_exactly)
{
	for (const text_case &c : text_cases) {
		// The quotes make leading and trailing spaces visible in a failure message, which is all
		// that separates "erp " from "erp".
		SCOPED_TRACE(std::string(c.key) + " \"" + c.value + "\"");
		// New settings for each row, so a value set by one row cannot affect the next.
		settings s;
		obs_data_set_string(s, c.key, c.value);
		EXPECT_EQ(c.read(updated_record(s)), c.expected);
	}
}

/* Settings without the defaults: "detail" reads as "" and matches no key. */
TEST(update, detail_without_defaults_is_slot_7)
{
	// Created directly because the settings helper would bring the defaults along, and "detail"
	// would then read as "1" and give index 0. Being a plain libobs object, it has to be released
	// by hand.
	obs_data_t *bare = obs_data_create();
	EXPECT_EQ(updated_record(bare).detail, 7);
	obs_data_release(bare);
}

// Runs one record through two updates. The second must clear input_erp as well as set input_2d;
// otherwise the record would claim both formats, a state that a fresh 2D filter does not have.
TEST(update, switching_erp_to_2d_reads_as_a_fresh_2d_filter)
{
	settings erp;
	obs_data_set_string(erp, "vformat", "erp");
	settings flat;
	obs_data_set_string(flat, "vformat", "2D");

	lensfold_data switched = unit::zeroed_record();
	run_update(switched, erp);
	// Proves that the first update did set the flag. Without this, the later check that it is
	// cleared would pass even if it had never been set.
	ASSERT_TRUE(switched.input_erp);
	run_update(switched, flat);
	EXPECT_TRUE(switched.input_2d);
	EXPECT_FALSE(switched.input_erp);

	expect_same_settings_fields(switched, updated_record(flat));
}

/* Angles convert as degrees * pi / 180 in single precision, multiply first, the rotation rounded
 * to a float before: pinned bits, each row's where another order would give other ones. */
TEST(update, angles_convert_multiply_first_in_float_to_known_bits)
{
	// The inputs have the types the settings store, whole degrees for the field of view and a
	// double for the rotation. The results are kept as raw float bits, so a difference in the last
	// bit is a failure.
	struct angle_case {
		int64_t fov_degrees;
		double rotation_degrees;
		uint32_t fov_bits, rotation_bits;
	};
	/* clang-format off */
	const angle_case cases[] = {
		{90,   -360.0, 0x3fc90fdbu, 0xc0c90fdbu}, /* pi / 2, -2 pi */
		{180,  1.0,    0x40490fdbu, 0x3c8efa35u}, /* pi */
		{260,  0.0,    0x4091361eu, 0x00000000u},
		/* Multiplying by pi / 180, or converting in double, gives 0x3fcb4bc3 for 91 degrees and
		 * 0x3ae4c388 for 0.1. */
		{91,   0.1,    0x3fcb4bc4u, 0x3ae4c389u},
		/* Not rounding 359.99 to a float first gives 0x40c90e6e, a double conversion
		 * 0x40c90e6d; -359 by pi / 180 gives 0xc0c880e0. */
		{-359, 359.99, 0xc0c880e1u, 0x40c90e6cu},
		{98,   -33.3,  0x3fdaef22u, 0xbf14c92cu},
	};
	/* clang-format on */
	for (const angle_case &c : cases) {
		SCOPED_TRACE(testing::Message() << "fov " << c.fov_degrees << ", rotation " << c.rotation_degrees);
		settings s;
		// Both eyes get the same angle, so each conversion is held to the same bits. This cannot
		// reveal swapped keys; the next test uses different angles for that.
		obs_data_set_int(s, "left_fov_degrees", c.fov_degrees);
		obs_data_set_int(s, "right_fov_degrees", c.fov_degrees);
		obs_data_set_double(s, "fisheye_rotation_degrees", c.rotation_degrees);
		const lensfold_data r = updated_record(s);
		EXPECT_EQ(unit::bits(r.left_fov), c.fov_bits);
		EXPECT_EQ(unit::bits(r.right_fov), c.fov_bits);
		EXPECT_EQ(unit::bits(r.rotation), c.rotation_bits);
	}
}

// Two different angles tell the keys apart: 90 degrees gives 1.5707964 and 260 gives 4.537856, so
// reading one key for both eyes, or swapping them, fails.
TEST(update, left_and_right_fov_are_read_from_their_own_keys)
{
	settings s;
	obs_data_set_int(s, "left_fov_degrees", 90);
	obs_data_set_int(s, "right_fov_degrees", 260);
	const lensfold_data r = updated_record(s);
	EXPECT_FLOAT_BITS(r.left_fov, 1.5707964f);
	EXPECT_FLOAT_BITS(r.right_fov, 4.537856f);
}

// Zero and negative diameters, centres outside the frame and very large angles must reach the
// record as they are. For example, 10000 degrees becomes about 174.53 radians and is neither
// limited nor wrapped to one turn.
TEST(update, values_outside_the_sheet_are_used_unclamped)
{
	struct unclamped_case {
		const char *key;
		double value; /* whole degrees for the fields of view, which are integers */
		// A pointer to member, so that one loop can check a different float field for each row.
		float lensfold_data::*field;
		uint32_t bits;
	};
	/* clang-format off */
	const unclamped_case cases[] = {
		{"left_circle_diameter",     0.0,     &lensfold_data::left_diameter,  unit::bits(0.0f)},
		{"right_circle_diameter",    -1.0,    &lensfold_data::right_diameter, unit::bits(-1.0f)},
		{"left_circle_center_x",     -0.5,    &lensfold_data::left_center_x,  unit::bits(-0.5f)},
		{"left_circle_center_y",     3.0,     &lensfold_data::left_center_y,  unit::bits(3.0f)},
		{"right_circle_center_x",    1.1,     &lensfold_data::right_center_x, unit::bits(static_cast<float>(1.1))},
		{"right_circle_center_y",    0.1,     &lensfold_data::right_center_y, unit::bits(static_cast<float>(0.1))},
		{"left_fov_degrees",         0,       &lensfold_data::left_fov,       unit::bits(0.0f)},
		{"right_fov_degrees",        10000,   &lensfold_data::right_fov,      0x432e886eu},
		{"fisheye_rotation_degrees", 1000.0,  &lensfold_data::rotation,       0x418ba058u},
	};
	/* clang-format on */
	settings s;
	// All rows share one settings object and one update. This works because each key occurs in one
	// row only; a second row for the same key would overwrite the first.
	for (const unclamped_case &c : cases) {
		// The table's kind decides which setter is used, so the value is stored in the type of the
		// setting. The result of find_setting() is used without a null check, so every key in the
		// rows must exist in the settings table.
		if (setting(find_setting(c.key)->id).kind == setting_kind::integer)
			obs_data_set_int(s, c.key, static_cast<long long>(c.value));
		else
			obs_data_set_double(s, c.key, c.value);
	}
	const lensfold_data r = updated_record(s);
	for (const unclamped_case &c : cases)
		EXPECT_EQ(unit::bits(r.*c.field), c.bits) << c.key << " " << c.value;
}

// Checks that the outcome depends on the settings alone and not on what the record held before,
// whether garbage or the result of an earlier update.
TEST(update, writes_every_field_from_the_current_settings_alone)
{
	// Every value differs from what the plain settings give, for instance 0.3 against 0.25 for the
	// left centre and 200 against 180 degrees, so a field that is not rewritten cannot go
	// unnoticed.
	settings odd;
	obs_data_set_string(odd, "vformat", "erp");
	obs_data_set_string(odd, "sformat", "mono");
	obs_data_set_string(odd, "detail", "4");
	obs_data_set_double(odd, "left_circle_center_x", 0.3);
	obs_data_set_double(odd, "left_circle_center_y", 0.4);
	obs_data_set_double(odd, "left_circle_diameter", 0.9);
	obs_data_set_double(odd, "right_circle_center_x", 0.7);
	obs_data_set_double(odd, "right_circle_center_y", 0.6);
	obs_data_set_double(odd, "right_circle_diameter", 1.1);
	obs_data_set_int(odd, "left_fov_degrees", 200);
	obs_data_set_int(odd, "right_fov_degrees", 220);
	obs_data_set_double(odd, "fisheye_rotation_degrees", 45.0);
	settings plain;

	const lensfold_data fresh_plain = updated_record(plain);
	const lensfold_data fresh_odd = updated_record(odd);

	// 0x00 and 0x01 are valid bytes for a bool, 0xA5 and 0xFF are not. A flag that was skipped can
	// match by chance under one fill, but not under all four.
	for (const unsigned char garbage : {0x00, 0x01, 0xA5, 0xFF}) {
		SCOPED_TRACE(testing::Message() << "record filled with 0x" << std::hex << int(garbage));
		lensfold_data r;
		memset(&r, garbage, sizeof(r));
		// The fill also covers the context pointer. It is set back to null before update() runs,
		// since garbage there would be taken for a real source.
		r.context = nullptr;

		run_update(r, plain);
		expect_same_settings_fields(r, fresh_plain);
		run_update(r, odd);
		expect_same_settings_fields(r, fresh_odd);
		// Going back to plain shows that nothing of the odd settings stays behind: ERP, mono,
		// level index 3 and the 45 degree rotation must all be undone.
		run_update(r, plain);
		expect_same_settings_fields(r, fresh_plain);
	}
	// Confirms that the odd settings took effect, so the comparisons above were between records
	// that really differ. Key "4" is the fourth level, index 3.
	EXPECT_TRUE(fresh_odd.input_erp);
	EXPECT_TRUE(fresh_odd.mono);
	EXPECT_EQ(fresh_odd.detail, 3);
}

TEST(update, logs_one_size_line_per_call_without_a_target)
{
	// Remembers the current handler and its parameter, to show at the end that capturing the log
	// left both as they were.
	log_handler_t handler_before = nullptr;
	void *param_before = nullptr;
	base_get_log_handler(&handler_before, &param_before);

	settings s;
	lensfold_data r = unit::zeroed_record();
	// Held by a pointer so that the capture can be ended in the middle of the test, before the
	// handlers are compared.
	auto log = std::make_unique<unit::log_capture>();
	/* The same settings each time: the line is written also when nothing changed. */
	for (int i = 0; i < 3; i++)
		update(&r, s);
	// Copied while the capture still exists, because it is destroyed on the next line and the
	// checks below need the text.
	const std::vector<unit::log_line> lines = log->lines();
	// Destroying the capture puts the previous handler back, so this must come before the handler
	// is read again.
	log.reset();

	log_handler_t handler_after = nullptr;
	void *param_after = nullptr;
	base_get_log_handler(&handler_after, &param_after);
	EXPECT_EQ(handler_after, handler_before) << "the previous log handler is back";
	EXPECT_EQ(param_after, param_before);

	int size_lines = 0;
	for (const unit::log_line &line : lines) {
		// rfind() with position 0 only tries the start of the text, so this tests for a prefix and
		// does not match the tag further along the line.
		if (line.text.rfind("[Lensfold]", 0) == 0) {
			size_lines++;
			EXPECT_EQ(line.level, LOG_INFO);
			// The record is zeroed and has no target to take a size from, so both dimensions are
			// logged as 0.
			EXPECT_EQ(line.text, "[Lensfold] width = 0, height = 0");
		} else {
			/* libobs notes the null source, at debug level only. */
			EXPECT_EQ(line.level, LOG_DEBUG) << line.text;
		}
	}
	// Three calls, three lines: a size line written only on change would give fewer, and a
	// repeated one more.
	EXPECT_EQ(size_lines, 3);
}

} // namespace
