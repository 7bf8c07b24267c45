#pragma once

/* Helpers of the product tests: a scratch directory, file reading, and log capture for code
 * that runs without a started libobs. */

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

/* Collects libobs log lines (blog) while alive, and restores the previous handler. */
class log_capture {
public:
	log_capture()
	{
		base_get_log_handler(&previous_handler, &previous_param);
		base_set_log_handler(handle, this);
	}
	~log_capture() { base_set_log_handler(previous_handler, previous_param); }
	log_capture(const log_capture &) = delete;
	log_capture &operator=(const log_capture &) = delete;

	struct line {
		int level;
		std::string text;
		bool operator==(const line &) const = default;
	};
	std::vector<line> lines()
	{
		std::lock_guard<std::mutex> lock(mutex);
		return captured;
	}

private:
	static void handle(int level, const char *format, va_list args, void *param)
	{
		char text[4096];
		vsnprintf(text, sizeof(text), format, args);
		auto *self = static_cast<log_capture *>(param);
		std::lock_guard<std::mutex> lock(self->mutex);
		self->captured.push_back({level, text});
	}

	log_handler_t previous_handler = nullptr;
	void *previous_param = nullptr;
	std::mutex mutex;
	std::vector<line> captured;
};

inline void PrintTo(const log_capture::line &l, std::ostream *os)
{
	*os << "[" << l.level << "] " << l.text;
}

} // namespace product
