/* Whether the running libobs is the build whose private source layout the module reads. */

#include "render-target.h"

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

TEST(libobs_build_matches, the_installed_libobs_is_the_build_compiled_against)
{
	/* The tests run against the libobs whose headers they were compiled with. */
	EXPECT_TRUE(libobs_build_matches(obs_get_version_string(), obs_get_version()));
}

} // namespace
