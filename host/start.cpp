/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "host.h"
#include "picture.h"

#include <obs-module.h>
#include <obs-nix-platform.h>
#include <util/base.h>
#include <util/bmem.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <thread>

namespace host {

namespace {

// Guards both the stored lines and the options, since libobs may log from several threads.
std::mutex log_mutex;
std::vector<std::string> log_store;
log_options log_opts;

// Lines longer than 4095 characters are cut. Storing depends only on keep, so a line can be kept
// without being printed.
void log_handler(int level, const char *format, va_list args, void *)
{
	char line[4096];
	vsnprintf(line, sizeof(line), format, args);
	std::unique_lock<std::mutex> lock(log_mutex);
	if (log_opts.keep)
		log_store.emplace_back(line);
	// Printing uses a copy of the options after unlocking, so a print callback can log or call
	// log_lines() without deadlock.
	const log_options opts = log_opts;
	lock.unlock();
	// Lower levels are more severe: echo passes warnings (200) and errors (100), while info (300)
	// needs verbose.
	if (!(opts.verbose || (opts.echo && level <= LOG_WARNING)))
		return;
	if (opts.print)
		opts.print(level, line);
	else
		fprintf(stderr, "[libobs %d] %s\n", level, line);
}

std::mutex tick_mutex;
std::condition_variable tick_cv;
// Stopping does not reset the count, so it keeps rising across restarts within a process.
uint64_t tick_count;
bool counting_ticks;

void count_tick(void *, float)
{
	{
		// The lock ends before the notification, so a woken waiter need not block on it.
		std::lock_guard<std::mutex> lock(tick_mutex);
		tick_count++;
	}
	tick_cv.notify_all();
}

/* Xvfb refuses a connection now and then when many processes connect at once: retry briefly. */
Display *open_display()
{
	// Twenty attempts with 50 ms pauses give up after about one second.
	for (int attempt = 0; attempt < 20; attempt++) {
		if (Display *display = XOpenDisplay(nullptr))
			return display;
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
	return nullptr;
}

result failure(status code, std::string reason, int obs_code = 0)
{
	return {code, obs_code, std::move(reason)};
}

} // namespace

void capture_log(const log_options &opts)
{
	{
		std::lock_guard<std::mutex> lock(log_mutex);
		// Options are stored before the handler is installed, so its first line already sees them.
		log_opts = opts;
	}
	base_set_log_handler(log_handler, nullptr);
}

std::vector<std::string> log_lines()
{
	std::lock_guard<std::mutex> lock(log_mutex);
	return log_store;
}

void clear_log()
{
	std::lock_guard<std::mutex> lock(log_mutex);
	log_store.clear();
}

// Counts lines equal to the whole text, not lines containing it.
int count_log_lines(const std::string &exact)
{
	std::lock_guard<std::mutex> lock(log_mutex);
	return static_cast<int>(std::count(log_store.begin(), log_store.end(), exact));
}

// Each stage returns at its first failure. One after obs_startup leaves libobs running, and stop()
// then shuts it down.
result start(const options &opts)
{
	// Comes first so that messages from obs_startup itself are captured.
	capture_log(opts.log);

	if (opts.video) {
		/* One X connection for the whole process unless the caller brings its own: a process
		 * that starts libobs many times would otherwise run out of them. */
		static Display *own_display = nullptr;
		void *display = opts.x_display;
		if (!display)
			display = own_display ? own_display : own_display = open_display();
		if (!display)
			return failure(status::no_display,
				       "cannot open the X display (is DISPLAY set to a live X server?)");
		// The platform and display must be set before obs_startup, which uses them.
		obs_set_nix_platform(OBS_NIX_PLATFORM_X11_EGL);
		obs_set_nix_platform_display(display);
	}

	if (!obs_startup("en-US", nullptr, nullptr))
		return failure(status::startup_failed, "obs_startup failed (is DISPLAY set to a live X server?)");

	if (opts.video) {
		obs_video_info ovi = {};
		ovi.graphics_module = "libobs-opengl";
		ovi.fps_num = opts.fps;
		ovi.fps_den = 1;
		// Canvas and output share one size, so libobs does no rescaling.
		ovi.base_width = ovi.output_width = opts.canvas_width;
		ovi.base_height = ovi.output_height = opts.canvas_height;
		ovi.output_format = VIDEO_FORMAT_RGBA;
		ovi.adapter = 0;
		ovi.gpu_conversion = true;
		ovi.colorspace = VIDEO_CS_709;
		ovi.range = VIDEO_RANGE_FULL;
		ovi.scale_type = OBS_SCALE_BILINEAR;
		if (const int reset = obs_reset_video(&ovi); reset != OBS_VIDEO_SUCCESS)
			return failure(status::video_failed, "obs_reset_video failed: " + std::to_string(reset), reset);
	}

	register_picture(opts);

	if (!opts.module_path.empty()) {
		if (result loaded = load_module(opts.module_path, opts.data_path); !loaded.ok())
			return loaded;
	}

	if (opts.video) {
		// Registered last, so an earlier failure leaves counting_ticks false and stop() has no
		// callback to remove.
		obs_add_tick_callback(count_tick, nullptr);
		counting_ticks = true;
	}
	return {};
}

// Opening and initialising fail with different statuses; only opening supplies a libobs error
// code, since initialising reports just a bool.
result load_module(const std::string &module_path, const std::string &data_path)
{
	obs_module_t *module = nullptr;
	if (const int opened = obs_open_module(&module, module_path.c_str(), data_path.c_str());
	    opened != MODULE_SUCCESS)
		return failure(status::module_open_failed,
			       "obs_open_module(" + module_path + ") failed: " + std::to_string(opened), opened);
	if (!obs_init_module(module))
		return failure(status::module_init_failed, "obs_init_module(" + module_path + ") failed");
	return {};
}

// Also works after a start that failed partway. The result is the number of libobs allocations
// still outstanding, so zero means that none leaked.
long stop()
{
	if (counting_ticks) {
		obs_remove_tick_callback(count_tick, nullptr);
		counting_ticks = false;
	}
	/* After a failed obs_startup, libobs has cleaned up after itself. */
	if (obs_initialized())
		obs_shutdown();
	return bnum_allocs();
}

bool wait_ticks(int n, double timeout_seconds)
{
	return wait_ticks_since(tick_mark(), n, timeout_seconds);
}

// Take the mark before triggering a change, then pass it to wait_ticks_since(), so that ticks
// arriving in between still count.
uint64_t tick_mark()
{
	std::lock_guard<std::mutex> lock(tick_mutex);
	return tick_count;
}

bool wait_ticks_since(uint64_t mark, int n, double timeout_seconds)
{
	std::unique_lock<std::mutex> lock(tick_mutex);
	// Mark 100 and n 3 give goal 103; if the count is already there, the wait returns true at
	// once.
	const uint64_t goal = mark + static_cast<uint64_t>(n);
	// The predicate absorbs spurious wakeups, and a timeout returns false unless the goal was
	// reached by then. Without video no ticks are counted, so a positive n times out.
	return tick_cv.wait_for(lock, std::chrono::duration<double>(timeout_seconds),
				[&] { return tick_count >= goal; });
}

} // namespace host
