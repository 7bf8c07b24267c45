/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* Collects libobs's log lines (blog) while alive, for code that runs without the harness's
 * started libobs, and puts the previous handler back when it goes. */

#include <util/base.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace obs_host {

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

} // namespace obs_host
