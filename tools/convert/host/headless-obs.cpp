/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "headless-obs.h"
#include "loaded-code.h"
#include "options.h"
#include "picture-check.h"

#include "host.h"

#include <graphics/image-file.h>
#include <obs-module.h>

#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Set by capture_log() and read whenever log options are built, so host_start() uses the same
// choice.
bool log_verbose;

void print_log_line(int level, const char *line)
{
	// libobs's levels grow as severity falls: LOG_WARNING (200) gets "warning: ", LOG_INFO (300)
	// no prefix.
	const char *kind = level <= LOG_ERROR ? "error: " : level <= LOG_WARNING ? "warning: " : "";
	fprintf(stderr, "lensfold-convert: libobs: %s%s\n", kind, line);
}

host::log_options log_options()
{
	host::log_options opts;
	opts.keep = false; /* nothing reads the lines back */
	opts.verbose = log_verbose;
	opts.print = print_log_line;
	return opts;
}

/* Kept from frame to frame while the output size stays. */
host::readback reader;

/* The files mapped before libobs started: what is mapped beyond them after it has shut down is
 * its renderer's. */
std::set<std::string> files_before_start;

} // namespace

void *open_x_display(std::string &error)
{
	// Tested before connecting so that a missing display and one that refuses get different
	// messages. An empty DISPLAY counts as unset.
	const char *name = getenv("DISPLAY");
	if (!name || !*name) {
		error = "no X display: DISPLAY is not set. libobs renders with OpenGL on X; run under Xvfb, e.g. "
			"scripts/with-display lensfold-convert ...";
		return nullptr;
	}
	Display *display = XOpenDisplay(nullptr);
	if (!display) {
		error = std::string("cannot open the X display \"") + name +
			"\". libobs renders with OpenGL on X; run under Xvfb, e.g. scripts/with-display "
			"lensfold-convert ... (with DISPLAY unset)";
		return nullptr;
	}
	return display;
}

void close_x_display(void *display)
{
	// Null is accepted, so a caller can clean up after a failed open_x_display() as well.
	if (display)
		XCloseDisplay(static_cast<Display *>(display));
}

void capture_log(bool verbose)
{
	// Must be set before log_options() below reads it.
	log_verbose = verbose;
	host::capture_log(log_options());

	/* libobs decodes pictures with ffmpeg, whose complaints would go straight to stderr: they
	 * are taken in here instead, to tell a damaged picture. */
	capture_decoder_messages(verbose);
}

int host_start(void *display, std::string &error)
{
	// Has to precede host::start(): taken later, the list would already contain the renderer's
	// libraries, and host_stop_early() could not tell them apart.
	files_before_start = mapped_files();
	host::options opts;
	opts.x_display = display;
	opts.log = log_options();
	opts.picture_id = "lensfold_convert_picture";
	const host::result started = host::start(opts);
	if (started.code == host::status::startup_failed)
		error = "libobs failed to start (obs_startup)";
	else if (started.code == host::status::video_failed)
		error = "libobs could not start its OpenGL renderer (obs_reset_video: " +
			std::to_string(started.obs_code) + ")";
	else
		error = started.reason;
	// error is assigned on success too, so callers must go by the status, not by whether error is
	// empty.
	return started.ok() ? exit_ok : exit_environment;
}

int host_load_module(const std::string &module_path, const std::string &data_path, std::string &error)
{
	struct stat st;
	// stat() follows symbolic links, so a link to a module file passes while a directory does not.
	if (stat(module_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
		error = "lensfold plug-in not found: " + module_path + " (build or install it, or give --plugin PATH)";
		return exit_environment;
	}
	// Looked for before loading, so that a wrong data directory is reported with a hint at --data
	// rather than surfacing as a later failure.
	const std::string effect = data_path + "/fisheye.effect";
	if (stat(effect.c_str(), &st) != 0) {
		error = "the plug-in's effect file is not there: " + effect + " (give --data DIR)";
		return exit_environment;
	}
	const host::result loaded = host::load_module(module_path, data_path);
	// Opening and initialising fail separately. MODULE_MISSING_EXPORTS means the library was
	// opened but lacks the functions an OBS module must export; for other open failures libobs's
	// log has the details.
	if (loaded.code == host::status::module_open_failed) {
		error = "cannot load the plug-in " + module_path +
			(loaded.obs_code == MODULE_MISSING_EXPORTS ? ": it is no OBS module"
								   : " (see libobs's messages above)");
		return exit_environment;
	}
	if (!loaded.ok()) {
		error = "the plug-in " + module_path + " failed to initialise";
		return exit_environment;
	}
	return exit_ok;
}

void host_stop()
{
	// The read-back state goes first, while the renderer it was made with still runs.
	host::release(reader);
	host::stop();
}

void host_stop_early()
{
	host_stop();
	// Freed heap memory can stay with the process; this hands it back. The code can be released
	// only after host_stop(), as the renderer runs in it until then.
	malloc_trim(0);
	const size_t released = release_loaded_code(files_before_start);
	blog(LOG_INFO,
	     "[lensfold-convert] libobs shut down before the frames; %.1f MiB of its renderer's code released",
	     double(released) / (1 << 20));
}

obs_source_t *create_picture_source()
{
	return host::create_picture("lensfold-convert input", true);
}

int show_picture(obs_source_t *source, const std::string &path, bool allow_damaged, std::string &warning,
		 std::string &error)
{
	// Shared by the check of the declared size and that of the decoded one.
	auto too_large = [&](uint32_t w, uint32_t h) {
		error = path + " is " + std::to_string(w) + " x " + std::to_string(h) +
			" pixels: the largest picture lensfold-convert takes is " + std::to_string(max_picture_side) +
			" pixels on a side";
	};

	/* From the header first: a small file can declare a picture whose decoding alone would take
	 * gigabytes. */
	uint32_t declared_w = 0, declared_h = 0;
	// A header that cannot be read is no error here: the decoder gets its try, and the size is
	// checked again afterwards. A side of exactly max_picture_side is accepted.
	if (read_picture_size(path, declared_w, declared_h)) {
		if (declared_w > max_picture_side || declared_h > max_picture_side) {
			too_large(declared_w, declared_h);
			return exit_input;
		}
		if (!declared_w || !declared_h) {
			error = "cannot decode " + path + ": its header declares a picture of " +
				std::to_string(declared_w) + " x " + std::to_string(declared_h) + " pixels";
			return exit_input;
		}
	}

	/* Premultiplied, as OBS's image source loads pictures, so that the filter's filtering of
	 * transparent edges is right; render_source() undoes it for the PNG. */
	int fd = -1;
	// An empty result means path can be used as it stands. A negative fd alone is no failure; only
	// one with a reason in error is.
	const std::string literal = unpatterned_path(path, fd, error);
	if (fd < 0 && !error.empty())
		return exit_input;
	gs_image_file_t next = {};
	// The begin and end calls enclose just this decode, so that the messages collected belong to
	// this picture.
	decoder_messages_begin();
	gs_image_file_init(&next, literal.empty() ? path.c_str() : literal.c_str());
	const std::string damage = decoder_messages_end();
	// Closed only once the decode is over, since the substitute path may depend on the open
	// descriptor.
	if (fd >= 0)
		close(fd);
	// Copied because gs_image_file_free() clears the structure, and the messages below still need
	// the size.
	const uint32_t cx = next.cx, cy = next.cy;
	if (!next.loaded) {
		gs_image_file_free(&next);
		error = "cannot decode " + path + ": not a picture libobs can read" +
			(damage.empty() ? "" : " (" + damage + ")");
		return exit_input;
	}
	// A picture can load and still be damaged, so this is tested apart from next.loaded. When
	// damage is allowed, the warning is set even if a later step fails.
	if (!damage.empty()) {
		const std::string what = path + " is damaged: the decoder reports \"" + damage + "\"";
		if (!allow_damaged) {
			gs_image_file_free(&next);
			error = what + " (give --allow-damaged to convert what it decoded)";
			return exit_input;
		}
		warning = what + "; converted as decoded";
	}
	// Catches pictures whose header could not be read or declared another size than was decoded.
	if (cx > max_picture_side || cy > max_picture_side) {
		gs_image_file_free(&next);
		too_large(cx, cy);
		return exit_input;
	}

	// Every refusal above frees next itself; from this call on it is not freed here, whether the
	// call succeeds or not.
	if (!host::show_image(source, next)) {
		error = "cannot make a texture of " + path + " (" + std::to_string(cx) + " x " + std::to_string(cy) +
			")";
		return exit_input;
	}
	return exit_ok;
}

int show_rgba(obs_source_t *source, const uint8_t *rgba, uint32_t width, uint32_t height, std::string &error)
{
	// Only the upper limit is checked. rgba must hold four bytes a pixel: 1920 x 1080 needs
	// 8294400 bytes.
	if (width > max_picture_side || height > max_picture_side) {
		error = "a frame of " + std::to_string(width) + " x " + std::to_string(height) +
			" pixels is larger than the renderer takes (" + std::to_string(max_picture_side) +
			" pixels on a side)";
		return exit_input;
	}
	if (!host::show_rgba(source, rgba, width, height)) {
		error = "cannot make a texture of " + std::to_string(width) + " x " + std::to_string(height) +
			" pixels";
		return exit_input;
	}
	return exit_ok;
}

void show_size(obs_source_t *source, uint32_t width, uint32_t height)
{
	// Unlike show_rgba(), this applies no size limit and reports nothing back.
	host::set_picture(source, width, height, {});
}

bool wait_ticks(int n)
{
	return host::wait_ticks(n, 10.0);
}

uint64_t tick_mark()
{
	return host::tick_mark();
}

bool wait_ticks_since(uint64_t mark, int n)
{
	// With n = 2 and one tick already run since the mark, only one more is waited for. The limit
	// is 10 seconds, as in wait_ticks().
	return host::wait_ticks_since(mark, n, 10.0);
}

bool render_source(obs_source_t *source, uint32_t width, uint32_t height, std::vector<uint8_t> &rgba,
		   bool straight_alpha)
{
	host::request req;
	req.width = width;
	req.height = height;
	req.a = straight_alpha ? host::alpha::straight : host::alpha::premultiplied;
	// The same reader serves draw_source() and read_drawn(), so its buffers are reused whichever
	// way a frame is read.
	return host::read_back(reader, source, req, rgba);
}

bool draw_source(obs_source_t *source, uint32_t width, uint32_t height)
{
	// No alpha mode is set here: it matters only when the pixels are fetched, so read_drawn()
	// takes it.
	host::request req;
	req.width = width;
	req.height = height;
	return host::draw_into(reader, source, req);
}

bool read_drawn(std::vector<uint8_t> &rgba, bool straight_alpha)
{
	// Reading the rows needs the graphics context, which is entered here. The result is held in a
	// variable so that the context is left on failure too.
	obs_enter_graphics();
	const bool done =
		host::read_rows(reader, rgba, straight_alpha ? host::alpha::straight : host::alpha::premultiplied);
	obs_leave_graphics();
	return done;
}
