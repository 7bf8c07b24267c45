/* Defaults and update(): the settings turned into the record's typed fields. */

#include "unit-support.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

using unit::run_update;
using unit::settings;
using unit::updated_record;

namespace {

/* pi as the float nearest it, and degrees converted in single precision, multiply first. */
float float_order_radians(float degrees)
{
	volatile float d = degrees;
	volatile float product = d * 3.1415927f;
	volatile float radians = product / 180.0f;
	return radians;
}

uint8_t raw_byte(const bool &b)
{
	uint8_t byte;
	memcpy(&byte, &b, 1);
	return byte;
}

/* Every field update() writes, compared byte for byte. */
void expect_same_settings_fields(const lensfold_data &actual, const lensfold_data &expected)
{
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
	EXPECT_FLOAT_BITS(r.left_fov, 3.1415927f);
	EXPECT_FLOAT_BITS(r.right_fov, 3.1415927f);
	EXPECT_FLOAT_BITS(r.rotation, 0.0f);
	EXPECT_EQ(r.detail, 0);
}

/* Sets an environment variable for a scope and puts the old value back. */
class scoped_env {
public:
	scoped_env(const char *name, const char *value) : name(name)
	{
		const char *old = getenv(name);
		had_value = old != nullptr;
		if (old)
			previous = old;
		setenv(name, value, 1);
	}
	~scoped_env()
	{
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

TEST(defaults, declares_the_lens_defaults_and_the_mesh_file)
{
	scoped_env home("HOME", "/home/lensfold-test");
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

	for (const char *key : {"vformat", "sformat", "fisheye_rotation_degrees"}) {
		SCOPED_TRACE(key);
		EXPECT_FALSE(obs_data_has_default_value(s, key));
		EXPECT_FALSE(obs_data_has_user_value(s, key));
	}

	/* Defaults only, no user values, and nothing beyond these keys. */
	std::vector<std::string> keys;
	for (obs_data_item_t *item = obs_data_first(s); item; obs_data_item_next(&item)) {
		keys.emplace_back(obs_data_item_get_name(item));
		EXPECT_TRUE(obs_data_item_has_default_value(item)) << keys.back();
		EXPECT_FALSE(obs_data_item_has_user_value(item)) << keys.back();
	}
	std::sort(keys.begin(), keys.end());
	const std::vector<std::string> expected = {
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
	EXPECT_EQ(keys, expected);
	obs_data_release(s);
}

TEST(defaults, mesh_file_joins_the_home_directory_with_one_slash)
{
	const std::pair<const char *, const char *> cases[] = {
		{"/home/lensfold-test", "/home/lensfold-test/unsquish.obj"},
		{"/home/lensfold-test/", "/home/lensfold-test/unsquish.obj"},
		{"/", "/unsquish.obj"},
	};
	for (const auto &[home_dir, path] : cases) {
		SCOPED_TRACE(home_dir);
		scoped_env home("HOME", home_dir);
		obs_data_t *s = obs_data_create();
		get_defaults(s);
		EXPECT_STREQ(obs_data_get_default_string(s, "mesh_export_path"), path);
		obs_data_release(s);
	}
}

struct vformat_case {
	const char *value;
	bool input_erp;
	bool input_2d;
};

TEST(update, video_format_is_compared_exactly)
{
	/* clang-format off */
	const vformat_case cases[] = {
		{"erp", true, false},
		{"2D", false, true},
		{"fisheye", false, false},
		{"", false, false},
		{"ERP", false, false},
		{"Erp", false, false},
		{"erp ", false, false},
		{" erp", false, false},
		{"er", false, false},
		{"2d", false, false},
		{"2D ", false, false},
		{"2D-video", false, false},
		{"180-degree ERP", false, false},
	};
	/* clang-format on */
	for (const vformat_case &c : cases) {
		SCOPED_TRACE(std::string("vformat \"") + c.value + "\"");
		settings s;
		obs_data_set_string(s, "vformat", c.value);
		const lensfold_data r = updated_record(s);
		EXPECT_EQ(r.input_erp, c.input_erp);
		EXPECT_EQ(r.input_2d, c.input_2d);
	}
}

TEST(update, stereo_format_is_compared_exactly)
{
	const std::pair<const char *, bool> cases[] = {
		{"mono", true},  {"stereo", false}, {"", false},      {"Mono", false},
		{"MONO", false}, {"mono ", false},  {" mono", false}, {"Stereo (LR)", false},
	};
	for (const auto &[value, mono] : cases) {
		SCOPED_TRACE(std::string("sformat \"") + value + "\"");
		settings s;
		obs_data_set_string(s, "sformat", value);
		EXPECT_EQ(updated_record(s).mono, mono);
	}
}

TEST(update, switching_erp_to_2d_reads_as_a_fresh_2d_filter)
{
	settings erp;
	obs_data_set_string(erp, "vformat", "erp");
	settings flat;
	obs_data_set_string(flat, "vformat", "2D");

	lensfold_data switched = unit::zeroed_record();
	run_update(switched, erp);
	ASSERT_TRUE(switched.input_erp);
	run_update(switched, flat);
	EXPECT_TRUE(switched.input_2d);
	EXPECT_FALSE(switched.input_erp);

	expect_same_settings_fields(switched, updated_record(flat));
}

TEST(update, detail_key_selects_its_level_and_anything_else_slot_7)
{
	const std::pair<const char *, int32_t> cases[] = {
		{"1", 0},  {"2", 1},  {"3", 2},  {"4", 3}, {"5", 4},  {"6", 5}, {"7", 7},  {"0", 7},
		{"01", 7}, {" 1", 7}, {"1 ", 7}, {"", 7},  {"10", 7}, {"8", 7}, {"12", 7}, {"1 - Original", 7},
	};
	for (const auto &[value, index] : cases) {
		SCOPED_TRACE(std::string("detail \"") + value + "\"");
		settings s;
		obs_data_set_string(s, "detail", value);
		EXPECT_EQ(updated_record(s).detail, index);
	}

	/* Settings without the defaults: "detail" reads as "" and matches no key. */
	obs_data_t *bare = obs_data_create();
	EXPECT_EQ(updated_record(bare).detail, 7);
	obs_data_release(bare);
}

TEST(update, angles_convert_in_single_precision_to_known_bits)
{
	struct angle_case {
		int64_t fov_degrees;
		double rotation_degrees;
		float fov;
		float rotation;
	};
	const angle_case cases[] = {
		{90, -360.0, 1.5707964f, -6.2831855f},
		{180, 1.0, 3.1415927f, 0.017453292f},
		{260, 0.0, 4.537856f, 0.0f},
	};
	for (const angle_case &c : cases) {
		SCOPED_TRACE(testing::Message() << "fov " << c.fov_degrees << ", rotation " << c.rotation_degrees);
		settings s;
		obs_data_set_int(s, "left_fov_degrees", c.fov_degrees);
		obs_data_set_int(s, "right_fov_degrees", c.fov_degrees);
		obs_data_set_double(s, "fisheye_rotation_degrees", c.rotation_degrees);
		const lensfold_data r = updated_record(s);
		EXPECT_FLOAT_BITS(r.left_fov, c.fov);
		EXPECT_FLOAT_BITS(r.right_fov, c.fov);
		EXPECT_FLOAT_BITS(r.rotation, c.rotation);
	}
}

TEST(update, left_and_right_fov_are_read_from_their_own_keys)
{
	settings s;
	obs_data_set_int(s, "left_fov_degrees", 90);
	obs_data_set_int(s, "right_fov_degrees", 260);
	const lensfold_data r = updated_record(s);
	EXPECT_FLOAT_BITS(r.left_fov, 1.5707964f);
	EXPECT_FLOAT_BITS(r.right_fov, 4.537856f);
}

TEST(update, every_whole_degree_converts_multiply_first_in_float)
{
	for (int degrees = -360; degrees <= 360; degrees++) {
		SCOPED_TRACE(degrees);
		settings s;
		obs_data_set_int(s, "left_fov_degrees", degrees);
		obs_data_set_int(s, "right_fov_degrees", -degrees);
		obs_data_set_double(s, "fisheye_rotation_degrees", degrees);
		const lensfold_data r = updated_record(s);
		EXPECT_FLOAT_BITS(r.left_fov, float_order_radians(float(degrees)));
		EXPECT_FLOAT_BITS(r.right_fov, float_order_radians(float(-degrees)));
		EXPECT_FLOAT_BITS(r.rotation, float_order_radians(float(degrees)));
	}
}

TEST(update, single_precision_conversion_differs_from_a_double_one)
{
	/* The first whole degree at which the float order and a double conversion part. */
	int degrees = 0;
	for (int d = 1; d <= 360 && !degrees; d++) {
		if (unit::bits(float_order_radians(float(d))) != unit::bits(float(d * M_PI / 180.0)))
			degrees = d;
	}
	ASSERT_NE(degrees, 0) << "no whole degree tells the two conversions apart";

	settings s;
	obs_data_set_int(s, "left_fov_degrees", degrees);
	obs_data_set_double(s, "fisheye_rotation_degrees", degrees);
	const lensfold_data r = updated_record(s);
	SCOPED_TRACE(degrees);
	EXPECT_FLOAT_BITS(r.left_fov, float_order_radians(float(degrees)));
	EXPECT_NE(unit::bits(r.left_fov), unit::bits(float(degrees * M_PI / 180.0)));
	EXPECT_FLOAT_BITS(r.rotation, float_order_radians(float(degrees)));
}

TEST(update, rotation_is_rounded_to_float_before_converting)
{
	for (double degrees : {0.1, 12.5, -33.3, 359.99, 1e-3}) {
		SCOPED_TRACE(degrees);
		settings s;
		obs_data_set_double(s, "fisheye_rotation_degrees", degrees);
		EXPECT_FLOAT_BITS(updated_record(s).rotation, float_order_radians(static_cast<float>(degrees)));
	}
}

TEST(update, values_outside_the_sheet_are_used_unclamped)
{
	settings s;
	obs_data_set_double(s, "left_circle_diameter", 0.0);
	obs_data_set_double(s, "right_circle_diameter", -1.0);
	obs_data_set_double(s, "left_circle_center_x", -0.5);
	obs_data_set_double(s, "left_circle_center_y", 3.0);
	obs_data_set_double(s, "right_circle_center_x", 1.1);
	obs_data_set_double(s, "right_circle_center_y", 0.1);
	obs_data_set_int(s, "left_fov_degrees", 0);
	obs_data_set_int(s, "right_fov_degrees", 10000);
	obs_data_set_double(s, "fisheye_rotation_degrees", 1000.0);
	const lensfold_data r = updated_record(s);

	EXPECT_FLOAT_BITS(r.left_diameter, 0.0f);
	EXPECT_FLOAT_BITS(r.right_diameter, -1.0f);
	EXPECT_FLOAT_BITS(r.left_center_x, -0.5f);
	EXPECT_FLOAT_BITS(r.left_center_y, 3.0f);
	EXPECT_FLOAT_BITS(r.right_center_x, static_cast<float>(1.1));
	EXPECT_FLOAT_BITS(r.right_center_y, static_cast<float>(0.1));
	EXPECT_FLOAT_BITS(r.left_fov, 0.0f);
	EXPECT_FLOAT_BITS(r.right_fov, float_order_radians(10000.0f));
	EXPECT_FLOAT_BITS(r.rotation, float_order_radians(1000.0f));
}

TEST(update, writes_every_field_from_the_current_settings_alone)
{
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

	for (const unsigned char garbage : {0x00, 0x01, 0xA5, 0xFF}) {
		SCOPED_TRACE(testing::Message() << "record filled with 0x" << std::hex << int(garbage));
		lensfold_data r;
		memset(&r, garbage, sizeof(r));
		r.context = nullptr;

		run_update(r, plain);
		expect_same_settings_fields(r, fresh_plain);
		run_update(r, odd);
		expect_same_settings_fields(r, fresh_odd);
		run_update(r, plain);
		expect_same_settings_fields(r, fresh_plain);
	}
	EXPECT_TRUE(fresh_odd.input_erp);
	EXPECT_TRUE(fresh_odd.mono);
	EXPECT_EQ(fresh_odd.detail, 3);
}

TEST(update, logs_one_size_line_per_call_without_a_target)
{
	log_handler_t handler_before = nullptr;
	void *param_before = nullptr;
	base_get_log_handler(&handler_before, &param_before);

	settings s;
	lensfold_data r = unit::zeroed_record();
	auto log = std::make_unique<unit::log_capture>();
	/* The same settings each time: the line is written also when nothing changed. */
	for (int i = 0; i < 3; i++)
		update(&r, s);
	const std::vector<unit::log_line> lines = log->lines();
	log.reset();

	log_handler_t handler_after = nullptr;
	void *param_after = nullptr;
	base_get_log_handler(&handler_after, &param_after);
	EXPECT_EQ(handler_after, handler_before) << "the previous log handler is back";
	EXPECT_EQ(param_after, param_before);

	int size_lines = 0;
	for (const unit::log_line &line : lines) {
		if (line.text.rfind("[Lensfold]", 0) == 0) {
			size_lines++;
			EXPECT_EQ(line.level, LOG_INFO);
			EXPECT_EQ(line.text, "[Lensfold] width = 0, height = 0");
		} else {
			/* libobs notes the null source, at debug level only. */
			EXPECT_EQ(line.level, LOG_DEBUG) << line.text;
		}
	}
	EXPECT_EQ(size_lines, 3);
}

} // namespace
