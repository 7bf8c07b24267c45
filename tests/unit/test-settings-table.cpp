/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The settings table the sheet, the defaults and the converter are made from, and the lists'
 * values as fisheye.effect numbers them (test-settings.cpp: as update() does). */

#include "unit-support.h"
#include "settings-object.h"

#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

using unit::settings;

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

/* The layout of vformat and sformat, as the filter, the converter and the recording module read
 * it: exact values, anything else fisheye and stereo. */
TEST(settings_table, layout_of_compares_exactly)
{
	struct layout_case {
		const char *vformat, *sformat;
		input_layout expected; /* fisheye, erp, flat, mono */
	};
	const layout_case cases[] = {
		{"fisheye", "stereo", {true, false, false, false}},
		{"erp", "stereo", {false, true, false, false}},
		{"2D", "mono", {false, false, true, true}},
		{"fisheye", "mono", {true, false, false, true}},
		{"ERP", "Mono", {true, false, false, false}},
		{"2d", "mono ", {true, false, false, false}},
		{"", "", {true, false, false, false}},
		{nullptr, nullptr, {true, false, false, false}},
	};
	for (const layout_case &c : cases) {
		SCOPED_TRACE(std::string(c.vformat ? c.vformat : "(none)") + ", " + (c.sformat ? c.sformat : "(none)"));
		const input_layout l = layout_of(c.vformat, c.sformat);
		EXPECT_EQ(l.fisheye, c.expected.fisheye);
		EXPECT_EQ(l.erp, c.expected.erp);
		EXPECT_EQ(l.flat, c.expected.flat);
		EXPECT_EQ(l.mono, c.expected.mono);

		settings s;
		if (c.vformat)
			obs_data_set_string(s, "vformat", c.vformat);
		if (c.sformat)
			obs_data_set_string(s, "sformat", c.sformat);
		const input_layout from_settings = layout_of(s);
		EXPECT_EQ(from_settings.flat, c.expected.flat);
		EXPECT_EQ(from_settings.mono, c.expected.mono);
		EXPECT_EQ(from_settings.erp, c.expected.erp);
	}
}

/* fisheye.effect's "#define NAME VALUE" lines. */
std::map<std::string, std::string> effect_defines()
{
	std::ifstream file(LENSFOLD_DATA_DIR "/fisheye.effect");
	EXPECT_TRUE(file) << LENSFOLD_DATA_DIR "/fisheye.effect";
	std::map<std::string, std::string> defines;
	std::string line;
	while (std::getline(file, line)) {
		std::istringstream words(line);
		std::string directive, name, value;
		if (words >> directive >> name >> value && directive == "#define")
			defines[name] = value;
	}
	return defines;
}

/* The effect names each projection and sampling by a constant, PREFIX_VALUE (PROJECTION_EQUISOLID),
 * whose number is the one the filter sets: one per item of the list, and no other. */
TEST(settings_table, effect_numbers_its_choices_as_the_filter_does)
{
	const std::map<std::string, std::string> defines = effect_defines();
	const std::pair<setting_id, std::string> lists[] = {{setting_id::projection, "PROJECTION_"},
							    {setting_id::sampling, "SAMPLING_"}};
	for (const auto &[id, prefix] : lists) {
		size_t named = 0;
		for (const setting_item &item : setting(id).items) {
			std::string name = prefix;
			for (const char *c = item.value; *c; c++)
				name += char(toupper(static_cast<unsigned char>(*c)));
			SCOPED_TRACE(name);
			const auto found = defines.find(name);
			ASSERT_NE(found, defines.end());
			EXPECT_EQ(std::stod(found->second), double(item.number)) << found->second;
		}
		for (const auto &define : defines)
			named += define.first.rfind(prefix, 0) == 0;
		EXPECT_EQ(named, setting(id).items.size()) << prefix;
	}
	/* Balanced is the effect's "sampling" before the filter sets it: 0. */
	EXPECT_EQ(sampling_balanced, 0);
}

} // namespace
