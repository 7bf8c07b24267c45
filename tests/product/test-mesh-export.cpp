/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The unsquish mesh file, written by the plain function that the property sheet's button and
 * other programs call. */

#include "expected-meshes.h"
#include "lensfold-mesh-export.h"
#include "lensfold-mesh.h"
#include "product-support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using namespace lensfold;

namespace {

struct export_case {
	const char *name;
	const char *file;
	float core_angle_degrees;
	int32_t out_width, out_height, core_width, core_height;
	bool second_eye, input_2d;
	const char *expected;
};

/* The float nearest one third, times 180, in single precision: detail "5"'s core angle. */
const float third_of_180 = detail_levels[4].core_fov_fraction * 180.0f;

const export_case export_cases[] = {
	{"tiny", "tiny.obj", 90.0f, 8, 4, 4, 2, true, false, expected::tiny_obj.c_str()},
	{"detail_2", "mesh.obj", 90.0f, 3360, 1680, 1920, 960, true, false, expected::detail_2_obj.c_str()},
	{"detail_5", "mesh.obj", third_of_180, 2592, 1296, 1280, 640, true, false, expected::detail_5_obj.c_str()},
	{"mono_2d_detail_2", "mesh.obj", 90.0f, 1680, 960, 960, 540, false, true,
	 expected::mono_2d_detail_2_obj.c_str()},
};

void PrintTo(const export_case &c, std::ostream *os)
{
	*os << c.name;
}

class mesh_export : public ::testing::TestWithParam<export_case> {};

TEST_P(mesh_export, writes_the_obj_text)
{
	const export_case &c = GetParam();
	product::scratch_dir dir;
	const std::string path = dir.file(c.file);
	product::log_capture log;

	ASSERT_TRUE(write_unsquish_mesh(path.c_str(), {c.out_width, c.out_height, c.core_width, c.core_height,
						       c.core_angle_degrees, c.second_eye, c.input_2d}));

	EXPECT_EQ(product::read_file(path), c.expected);
	EXPECT_EQ(product::entries(dir.path), std::vector<std::string>{c.file}) << "a temporary file was left";
	const std::vector<product::log_capture::line> expected_log = {
		{LOG_INFO, "[Lensfold] Wrote unsquish mesh to " + path}};
	EXPECT_EQ(log.lines(), expected_log);
}

INSTANTIATE_TEST_SUITE_P(cases, mesh_export, ::testing::ValuesIn(export_cases),
			 [](const auto &info) { return std::string(info.param.name); });

TEST(mesh_export_file, replaces_a_longer_earlier_file_whole)
{
	product::scratch_dir dir;
	const std::string path = dir.file("mesh.obj");
	{
		std::ofstream old(path);
		old << std::string(20000, 'x');
	}
	product::log_capture log;
	ASSERT_TRUE(write_unsquish_mesh(path.c_str(), {3360, 1680, 1920, 960, 90.0f, true, false}));
	EXPECT_EQ(product::read_file(path), expected::detail_2_obj);
}

/* The file's group is named after the file itself, not the temporary it was written under. */
TEST(mesh_export_file, group_takes_the_base_name)
{
	product::scratch_dir dir;
	const std::string path = dir.file("left eye.obj");
	product::log_capture log;
	ASSERT_TRUE(write_unsquish_mesh(path.c_str(), {8, 4, 4, 2, 90.0f, true, false}));
	const std::string text = product::read_file(path);
	EXPECT_EQ(text.substr(0, text.find('\n') + 1), "g left eye.obj\n");
}

/* Runs fn on a thread whose file-system identity is the unprivileged "nobody", so that directory
 * permissions hold when the tests run as root. Returns false when the identity could not be
 * taken. The raw system call changes only the calling thread. */
template<typename F> bool as_nobody(F fn)
{
	bool switched = false;
	std::thread worker([&] {
		syscall(SYS_setfsuid, 65534);
		switched = syscall(SYS_setfsuid, -1) == 65534;
		if (switched)
			fn();
	});
	worker.join();
	return switched;
}

struct failure_case {
	const char *name;
	const char *relative_path; /* inside the scratch directory */
	int32_t out_width, out_height;
	bool unprivileged; /* written by "nobody" into a directory it may only read */
	int error;
};

const failure_case failure_cases[] = {
	{"missing_directory", "missing/mesh.obj", 3360, 1680, false, ENOENT},
	{"read_only_directory", "read-only/mesh.obj", 3360, 1680, true, EACCES},
	/* The temporary is complete when the rename fails: it must be removed. */
	{"path_is_a_directory", "taken", 3360, 1680, false, EISDIR},
	/* Before the first tick, without a target or at an empty detail slot there is no mesh. */
	{"no_output_size", "mesh.obj", 0, 0, false, EINVAL},
};

void PrintTo(const failure_case &c, std::ostream *os)
{
	*os << c.name;
}

class mesh_export_failure : public ::testing::TestWithParam<failure_case> {};

TEST_P(mesh_export_failure, returns_false_logs_and_leaves_nothing)
{
	const failure_case &c = GetParam();
	product::scratch_dir dir;
	std::filesystem::permissions(dir.path, std::filesystem::perms(0755));
	std::filesystem::create_directory(dir.path / "taken");
	std::filesystem::create_directory(dir.path / "read-only");
	std::filesystem::permissions(dir.path / "read-only", std::filesystem::perms(0555));
	const std::string path = dir.file(c.relative_path);

	product::log_capture log;
	bool written = true;
	auto write = [&] {
		written = write_unsquish_mesh(path.c_str(), {c.out_width, c.out_height, 1920, 960, 90.0f, true, false});
	};
	if (c.unprivileged) {
		if (!as_nobody(write))
			GTEST_SKIP() << "cannot take an unprivileged file-system identity here";
	} else {
		write();
	}

	EXPECT_FALSE(written);
	const std::vector<product::log_capture::line> expected_log = {
		{LOG_ERROR, "[Lensfold] Couldn't write unsquish mesh to " + path + ": " + strerror(c.error)}};
	EXPECT_EQ(log.lines(), expected_log);

	EXPECT_EQ(product::entries(dir.path), (std::vector<std::string>{"read-only", "taken"}));
	EXPECT_EQ(product::entries(dir.path / "taken"), std::vector<std::string>{});
	EXPECT_EQ(product::entries(dir.path / "read-only"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(cases, mesh_export_failure, ::testing::ValuesIn(failure_cases),
			 [](const auto &info) { return std::string(info.param.name); });

} // namespace
