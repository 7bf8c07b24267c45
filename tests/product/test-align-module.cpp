/* SPDX-License-Identifier: GPL-2.0-or-later */
/* "Align eyes" runs in a module of its own that the first click loads from the folder beside the
 * plug-in: OpenCV is in no process until then, and a missing module is said on the sheet and in
 * the log instead of a measurement that never comes. Built twice: with the plug-in as built, and
 * with a copy of it in a folder without the module (LENSFOLD_ALIGN_MODULE_MISSING). */

#include "host-fixture.h"

#include <fstream>
#include <string>

namespace {

bool opencv_mapped()
{
	std::ifstream maps("/proc/self/maps");
	std::string line;
	while (std::getline(maps, line))
		if (line.find("libopencv_") != std::string::npos)
			return true;
	return false;
}

std::string log_line_with(const std::string &part)
{
	for (const std::string &line : obs_host::log_lines())
		if (line.find(part) != std::string::npos)
			return line;
	return "";
}

class align_module : public filtered_input_test {
protected:
	/* Clicks "Align eyes" on a sheet of its own; returns whether the sheet was to be rebuilt and,
	 * in status, the status line's text when it is shown. */
	bool click_align(std::string &status)
	{
		obs_properties_t *props = obs_source_properties(filter);
		obs_property_t *button = obs_properties_get(props, "align_eyes");
		const bool rebuild = button && obs_property_button_clicked(button, filter);
		obs_property_t *line = obs_properties_get(props, "align_eyes_status");
		EXPECT_NE(line, nullptr);
		status = line && obs_property_visible(line) ? obs_property_description(line) : "";
		if (!status.empty()) {
			EXPECT_EQ(obs_property_text_info_type(line), OBS_TEXT_INFO_ERROR);
		}
		obs_properties_destroy(props);
		return rebuild;
	}
};

#ifndef LENSFOLD_ALIGN_MODULE_MISSING

TEST_F(align_module, opencv_is_loaded_at_the_first_click_only)
{
	attach(640, 320, "{}", std::vector<uint8_t>(640 * 320 * 4, 128));
	EXPECT_FALSE(opencv_mapped()) << "the plug-in brought OpenCV into the process at start-up";
	obs_host::clear_log();
	std::string status;
	EXPECT_FALSE(click_align(status));
	EXPECT_EQ(status, "");
	EXPECT_TRUE(opencv_mapped());
	const std::string loaded = log_line_with("[Lensfold] Loaded the eye alignment from ");
	EXPECT_NE(loaded.find("/lensfold/lensfold-eye-align.so"), std::string::npos) << loaded;
	EXPECT_TRUE(record()->alignment.requested);
}

#else

TEST_F(align_module, a_missing_module_is_said_on_the_sheet_and_in_the_log)
{
	attach(640, 320, R"({"right_pitch_degrees":0.5})", std::vector<uint8_t>(640 * 320 * 4, 128));
	obs_host::clear_log();
	/* Twice: a failed load is tried again at the next click, and says so again. */
	for (int click = 0; click < 2; click++) {
		std::string status;
		EXPECT_TRUE(click_align(status));
		EXPECT_EQ(status.rfind("Eyes not aligned: the alignment module ", 0), 0u) << status;
		EXPECT_NE(status.find("/lensfold/lensfold-eye-align.so is missing or could not be loaded"),
			  std::string::npos)
			<< status;
		EXPECT_FALSE(record()->alignment.requested);
	}
	const std::string line = log_line_with("[Lensfold] Couldn't align the eyes: couldn't load ");
	EXPECT_NE(line.find("lensfold-eye-align.so"), std::string::npos) << line;
	ASSERT_TRUE(obs_host::wait_ticks(3));
	EXPECT_FALSE(opencv_mapped());
	OBSDataAutoRelease settings = obs_source_get_settings(filter);
	EXPECT_EQ(obs_data_get_double(settings, "right_pitch_degrees"), 0.5);
	EXPECT_FALSE(obs_data_has_user_value(settings, "left_pitch_degrees"));
}

#endif

} // namespace
