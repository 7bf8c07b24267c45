/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The module as libobs sees it: exports, registration, instance creation and its failures. */

#include "host-fixture.h"
#include "source-info.h"
#include "lensfold.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

using namespace lensfold;

namespace {

// Collects what the command writes to standard output, newlines included. Its exit status is
// dropped, so a command that can't run shows up as an empty or short string, which the caller's
// comparison must catch.
std::string run(const std::string &command)
{
	std::string out;
	FILE *pipe = popen(command.c_str(), "r");
	if (!pipe)
		return out;
	char buf[512];
	// A line over 511 characters arrives in pieces, and appending them in order joins it again.
	while (fgets(buf, sizeof(buf), pipe))
		out += buf;
	pclose(pipe);
	return out;
}

TEST(module_file, exports_only_the_three_module_entry_points)
{
	// The dynamic symbol table is read without its imports. The single quotes keep a path with
	// spaces as one shell word.
	const std::string symbols = run("nm -D --defined-only --format=just-symbols '" LENSFOLD_MODULE_PATH "'");
	// nm sorts by name, so the expected list is alphabetical. One extra exported symbol is enough
	// to fail the comparison.
	EXPECT_EQ(symbols, "obs_module_load\nobs_module_set_pointer\nobs_module_ver\n");
}

class registration : public host_test {
protected:
	OBSSourceAutoRelease filter;
	// Assigning null drops the reference this fixture holds on the filter.
	void release_sources() override { filter = nullptr; }
};

TEST_F(registration, registers_one_video_filter_named_lensfold)
{
	EXPECT_STREQ(obs_source_get_display_name("lensfold"), "lensfold");
	/* A video filter that renders in its target's colour space and handles sRGB itself. */
	EXPECT_EQ(obs_get_source_output_flags("lensfold"), uint32_t(OBS_SOURCE_VIDEO | OBS_SOURCE_SRGB));

	const char *id = nullptr;
	int filters = 0;
	// The enumeration returns false past the last filter type. Counting matches instead of
	// stopping at the first one also catches a duplicate registration.
	for (size_t i = 0; obs_enum_filter_types(i, &id); i++)
		filters += strcmp(id, "lensfold") == 0;
	EXPECT_EQ(filters, 1);

	filter = obs_host::add_filter(nullptr, "{}");
	ASSERT_NE(filter.Get(), nullptr);
	EXPECT_EQ(obs_source_get_type(filter), OBS_SOURCE_TYPE_FILTER);

	// A copy, so that the clearing below leaves libobs's own record intact.
	obs_source_info info = *registered_info(filter);
	EXPECT_STREQ(info.id, "lensfold");
	EXPECT_STREQ(info.get_name(nullptr), "lensfold");
	// An address that can't be dereferenced shows that the name doesn't depend on the argument.
	EXPECT_STREQ(info.get_name(reinterpret_cast<void *>(0x1234)), "lensfold");

	/* The eleven callbacks are set; clear them and the identity, and nothing else may remain. */
	const std::array<void **, 11> callbacks = {
		reinterpret_cast<void **>(&info.get_name),
		reinterpret_cast<void **>(&info.create),
		reinterpret_cast<void **>(&info.destroy),
		reinterpret_cast<void **>(&info.get_width),
		reinterpret_cast<void **>(&info.get_height),
		reinterpret_cast<void **>(&info.get_defaults),
		reinterpret_cast<void **>(&info.get_properties),
		reinterpret_cast<void **>(&info.update),
		reinterpret_cast<void **>(&info.video_tick),
		reinterpret_cast<void **>(&info.video_render),
		reinterpret_cast<void **>(&info.video_get_color_space),
	};
	for (void **cb : callbacks) {
		EXPECT_NE(*cb, nullptr);
		*cb = nullptr;
	}
	info.id = nullptr;
	// The input type is the enum's zero value, so this clears the field for the byte comparison.
	info.type = OBS_SOURCE_TYPE_INPUT;
	info.output_flags = 0;
	EXPECT_STREQ(info.unversioned_id, "lensfold");
	info.unversioned_id = nullptr; /* libobs fills it in */
	const obs_source_info zero = {};
	EXPECT_EQ(memcmp(&info, &zero, sizeof(info)), 0) << "a member other than the eleven callbacks is set";
}

TEST_F(registration, instance_has_every_effect_parameter_and_no_buffer_yet)
{
	filter = obs_host::add_filter(nullptr, "{}");
	auto *data = static_cast<lensfold_data *>(obs_obj_get_data(filter));
	ASSERT_NE(data, nullptr);
	EXPECT_EQ(data->context, filter.Get());
	EXPECT_NE(data->effect, nullptr);
	// The sixteen handles are indexed as an array from param_sfx on, so they must stay adjacent in
	// lensfold_data. A member inserted among them would shift the indices here and in the
	// reduced-effect test.
	gs_eparam_t *const *params = &data->param_sfx;
	for (int i = 0; i < 16; i++)
		EXPECT_NE(params[i], nullptr) << "parameter " << i;
	EXPECT_EQ(data->vbuffer, nullptr);
}

/* A data directory of the test tree instead of the module's own. */
class module_data : public registration, public ::testing::WithParamInterface<const char *> {
protected:
	// Keeps the default host options but for the data path, whose last folder is the test
	// parameter.
	obs_host::options host_options() override
	{
		obs_host::options opts = obs_host::default_options();
		opts.data_path = std::string(LENSFOLD_TEST_DATA_DIR) + "/" + GetParam();
		return opts;
	}
};

class unusable_effect : public module_data {};

TEST_P(unusable_effect, create_returns_no_instance_and_leaks_nothing)
{
	filter = obs_host::add_filter(nullptr, "{}");
	ASSERT_NE(filter.Get(), nullptr) << "libobs keeps the source even when create fails";
	// The source exists but carries no instance data, which is how a failed create shows from
	// outside.
	EXPECT_EQ(obs_obj_get_data(filter), nullptr);
}

INSTANTIATE_TEST_SUITE_P(data, unusable_effect, ::testing::Values("no-effect", "broken-effect"));

class reduced_effect : public module_data {};

TEST_P(reduced_effect, missing_parameters_get_null_handles)
{
	filter = obs_host::add_filter(nullptr, "{}");
	auto *data = static_cast<lensfold_data *>(obs_obj_get_data(filter));
	ASSERT_NE(data, nullptr);
	/* The reduced effect declares only the per-eye parameters. */
	gs_eparam_t *const *params = &data->param_sfx;
	// Handles 0 to 11 are absent from this effect and 12 to 15 present. A missing parameter leaves
	// a null handle and doesn't make create fail, unlike an unusable effect.
	for (int i = 0; i < 12; i++)
		EXPECT_EQ(params[i], nullptr) << "frame parameter " << i;
	for (int i = 12; i < 16; i++)
		EXPECT_NE(params[i], nullptr) << "per-eye parameter " << i;
}

INSTANTIATE_TEST_SUITE_P(data, reduced_effect, ::testing::Values("reduced-effect"));

} // namespace
