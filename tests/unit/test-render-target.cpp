/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Whether the running libobs is the build whose private source layout the module reads. */

#include "render-target.h"
#include "log-capture.h"

#include <obs.h>
#include <gtest/gtest.h>

#include <string>

namespace {

TEST(libobs_build_matches, only_the_same_version_string_and_api_version)
{
	const std::string built = OBS_VERSION;
	const uint32_t api = LIBOBS_API_VER;

	EXPECT_TRUE(libobs_build_matches(built.c_str(), api));

	const std::string other_versions[] = {
		"", "unknown", built + " ", " " + built, built.substr(0, built.size() - 1), built + "-rc1", "30.0.0",
	};
	for (const std::string &v : other_versions)
		EXPECT_FALSE(libobs_build_matches(v.c_str(), api)) << '"' << v << '"';

	EXPECT_FALSE(libobs_build_matches(built.c_str(), api + 1));
	EXPECT_FALSE(libobs_build_matches(built.c_str(), api - 1));
	EXPECT_FALSE(libobs_build_matches(built.c_str(), uint32_t(LIBOBS_API_MAJOR_VER + 1) << 24));
	EXPECT_FALSE(libobs_build_matches(built.c_str(), 0x13000002u));
	EXPECT_FALSE(libobs_build_matches(built.c_str(), 0u));
	EXPECT_FALSE(libobs_build_matches(nullptr, api));
	EXPECT_FALSE(libobs_build_matches(nullptr, 0u));
}

/* The path is chosen from the running libobs's own version, and only the copy is logged. */
TEST(choose_render_target_path, reads_the_record_only_under_the_matching_build)
{
	obs_host::log_capture log;
	choose_render_target_path();
	const bool matches = libobs_build_matches(obs_get_version_string(), obs_get_version());
	EXPECT_EQ(render_target_is_readable(), matches);
	const auto lines = log.lines();
	ASSERT_EQ(lines.size(), matches ? 0u : 1u);
	if (!matches) {
		EXPECT_NE(lines[0].text.find("copying the filter input through the public API"), std::string::npos);
	}
}

} // namespace
