/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* Helpers of the product tests: a scratch directory, file reading, and log capture for code
 * that runs without a started libobs. */

#include "log-capture.h"

#include <obs.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace product {

/* A fresh directory under the system's temporary directory, removed with everything in it. */
struct scratch_dir {
	std::filesystem::path path;

	scratch_dir()
	{
		std::string pattern = (std::filesystem::temp_directory_path() / "lensfold-product-XXXXXX").string();
		if (mkdtemp(pattern.data()))
			path = pattern;
	}
	~scratch_dir()
	{
		std::error_code ignored;
		std::filesystem::permissions(path, std::filesystem::perms::owner_all,
					     std::filesystem::perm_options::add, ignored);
		for (const auto &entry : std::filesystem::recursive_directory_iterator(path, ignored))
			std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
						     std::filesystem::perm_options::add, ignored);
		std::filesystem::remove_all(path, ignored);
	}
	std::string file(const std::string &name) const { return (path / name).string(); }
};

/* Names of the entries of a directory, sorted: what a failed write must not leave behind. */
inline std::vector<std::string> entries(const std::filesystem::path &dir)
{
	std::vector<std::string> names;
	std::error_code ignored;
	for (const auto &entry : std::filesystem::directory_iterator(dir, ignored))
		names.push_back(entry.path().filename().string());
	std::sort(names.begin(), names.end());
	return names;
}

inline std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream text;
	text << in.rdbuf();
	return text.str();
}

using obs_host::log_capture;

} // namespace product
