/* The settings table the sheet, the defaults and the converter are made from, and the lists'
 * values as update() numbers them. */

#include "unit-support.h"
#include "settings-table.h"

#include <set>
#include <string>

using unit::settings;
using unit::updated_record;

namespace {

TEST(settings_table, keys_are_unique_and_found_by_key)
{
	std::set<std::string> keys;
	for (const setting_row &row : settings_table) {
		SCOPED_TRACE(row.key);
		EXPECT_TRUE(keys.insert(row.key).second);
		EXPECT_EQ(find_setting(row.key), &row);
		EXPECT_EQ(&setting(row.id), &row);
		EXPECT_STREQ(setting_key(row.id), row.key);
	}
	EXPECT_EQ(find_setting("Vformat"), nullptr);
	EXPECT_EQ(find_setting("vformat "), nullptr);
	EXPECT_EQ(find_setting(""), nullptr);
	EXPECT_EQ(find_setting(nullptr), nullptr);
}

/* The converter takes the level list's values from the table, the sheet and update() from the
 * detail levels: the same keys in the same order. */
TEST(settings_table, detail_values_are_the_detail_levels_keys)
{
	const setting_row &detail = setting(setting_id::detail);
	ASSERT_EQ(detail.items.size(), detail_level_count);
	for (size_t i = 0; i < detail_level_count; i++)
		EXPECT_STREQ(detail.items[i].value, detail_levels[i].key);
}

TEST(settings_table, item_index_compares_exactly)
{
	const setting_row &vformat = setting(setting_id::vformat);
	EXPECT_EQ(setting_item_index(vformat, "fisheye"), 0);
	EXPECT_EQ(setting_item_index(vformat, "erp"), 1);
	EXPECT_EQ(setting_item_index(vformat, "2D"), 2);
	for (const char *other : {"2d", "ERP", "erp ", "", "Fisheye"})
		EXPECT_EQ(setting_item_index(vformat, other), -1) << other;
	EXPECT_EQ(setting_item_index(vformat, nullptr), -1);
	EXPECT_EQ(setting_item_index(setting(setting_id::rotation), "0"), -1);
}

/* Every value setting (an option of the converter) has a default in the filter or reads as the
 * first item of its list or 0; none of its defaults lies outside its range or list. */
TEST(settings_table, defaults_lie_within_their_lists_and_ranges)
{
	settings s;
	for (const setting_row &row : settings_table) {
		SCOPED_TRACE(row.key);
		if (row.kind == setting_kind::list) {
			const char *value = obs_data_get_string(s, row.key);
			EXPECT_TRUE(setting_item_index(row, value) >= 0 || !*value) << value;
		} else if (row.kind == setting_kind::number || row.kind == setting_kind::integer) {
			const double value = row.kind == setting_kind::integer ? double(obs_data_get_int(s, row.key))
									       : obs_data_get_double(s, row.key);
			EXPECT_GE(value, row.range.min);
			EXPECT_LE(value, row.range.max);
		}
	}
}

TEST(update, list_values_select_their_kinds_and_others_the_default)
{
	struct list_case {
		const char *key, *value;
		int32_t lensfold_data::*field;
		int32_t expected;
	};
	const list_case cases[] = {
		{"lens_projection", "equidistant", &lensfold_data::projection, projection_equidistant},
		{"lens_projection", "equisolid", &lensfold_data::projection, projection_equisolid},
		{"lens_projection", "stereographic", &lensfold_data::projection, projection_stereographic},
		{"lens_projection", "Equisolid", &lensfold_data::projection, projection_equidistant},
		{"lens_projection", "", &lensfold_data::projection, projection_equidistant},
		{"sampling", "fast", &lensfold_data::sampling, sampling_fast},
		{"sampling", "balanced", &lensfold_data::sampling, sampling_balanced},
		{"sampling", "sharp", &lensfold_data::sampling, sampling_sharp},
		{"sampling", "sharp ", &lensfold_data::sampling, sampling_balanced},
		{"sampling", "", &lensfold_data::sampling, sampling_balanced},
		{"calibration_view", "off", &lensfold_data::calibration_view, calibration_off},
		{"calibration_view", "circles", &lensfold_data::calibration_view, calibration_circles},
		{"calibration_view", "overlay", &lensfold_data::calibration_view, calibration_overlay},
		{"calibration_view", "Overlay", &lensfold_data::calibration_view, calibration_off},
		{"calibration_view", "", &lensfold_data::calibration_view, calibration_off},
	};
	for (const list_case &c : cases) {
		SCOPED_TRACE(std::string(c.key) + " \"" + c.value + "\"");
		settings s;
		obs_data_set_string(s, c.key, c.value);
		EXPECT_EQ(updated_record(s).*c.field, c.expected);
	}
}

} // namespace
