/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* libobs without a window, for the programs around the filter (tests, the converter, the
 * benchmarks): start-up with the OpenGL renderer on an X display and the module loaded as OBS
 * Studio loads it, one log sink, the video thread's ticks, one picture source, and read-back of
 * a source rendered with its filter chain. What to print and how to exit stays with the callers:
 * failures come back as a status with its reason. */

#include <obs.h>
#include <graphics/image-file.h>

#include <cstdint>
#include <string>
#include <vector>

namespace host {

/* Where libobs's log lines go. */
struct log_options {
	bool keep = true;     /* every line kept for log_lines() */
	bool echo = true;     /* warnings and errors printed */
	bool verbose = false; /* every line printed */
	/* Prints one line; null: "[libobs LEVEL] line" on stderr. */
	void (*print)(int level, const char *line) = nullptr;
};

struct options {
	std::string module_path;    /* loaded at start when not empty */
	std::string data_path;      /* the module's data directory */
	uint32_t canvas_width = 64; /* libobs's canvas, unused by a filter on a source */
	uint32_t canvas_height = 64;
	uint32_t fps = 240; /* a fast tick rate keeps waits short */
	/* false: libobs without video, for code that only needs sources and settings: no renderer,
	 * no X display, no ticks. */
	bool video = true;
	/* The caller's X Display, open until after stop(); null: one connection opened here and kept
	 * for the whole process, since libobs left to itself opens a new one at every start. */
	void *x_display = nullptr;
	log_options log;
	/* The picture source's type id, as libobs's log names it. */
	const char *picture_id = "lensfold_host_picture";
	/* Called around every draw of a picture source, on the rendering thread. */
	void (*picture_draw_begin)() = nullptr;
	void (*picture_draw_end)() = nullptr;
};

enum class status {
	ok,
	no_display,         /* no X display could be opened */
	startup_failed,     /* obs_startup */
	video_failed,       /* obs_reset_video: obs_code is its result */
	module_open_failed, /* obs_open_module: obs_code is its result */
	module_init_failed, /* obs_init_module */
};

struct result {
	status code = status::ok;
	int obs_code = 0;
	std::string reason;
	bool ok() const { return code == status::ok; }
};

/* Installs the log sink, starts libobs (with video: the OpenGL renderer and a tick counter),
 * registers the picture source and loads the module when given. After a failure as well,
 * stop() cleans up. */
result start(const options &opts);
/* Opens and initialises a module file with its data directory. */
result load_module(const std::string &module_path, const std::string &data_path);
/* Shuts libobs down (when it started) and returns libobs's count of allocations still live. */
long stop();

/* Routes libobs's log to the sink; start() does it too. */
void capture_log(const log_options &opts);
/* The lines kept since the last clear_log(). */
std::vector<std::string> log_lines();
void clear_log();
int count_log_lines(const std::string &exact);

/* Waits until libobs's video thread has run n more ticks; false after timeout_seconds. */
bool wait_ticks(int n, double timeout_seconds);
/* The ticks counted so far, and the wait for n ticks after such a mark: work done meanwhile
 * counts towards them. */
uint64_t tick_mark();
bool wait_ticks_since(uint64_t mark, int n, double timeout_seconds);

/* A source of the picture type: width x height, nothing drawn until a picture is shown. */
obs_source_t *create_picture(const char *name, bool private_source = false);
/* Shows RGBA bytes (row 0 at the top; none: an uninitialised texture of that size), from any
 * thread: the size is reported at once, the texture made at the source's next draw. */
void set_picture(obs_source_t *picture, uint32_t width, uint32_t height, std::vector<uint8_t> rgba);
/* Shows four floats a pixel (row 0 at the top) in a GS_RGBA32F texture, the source reporting
 * the colour space given: values beyond 1.0 reach its consumer as they are. As set_picture, the
 * texture is made at the next draw. */
void set_float_picture(obs_source_t *picture, uint32_t width, uint32_t height, std::vector<float> rgba,
		       gs_color_space space);
/* Shows RGBA bytes at once (enters the graphics context), refilling the texture while the size
 * stays: for a stream of frames. Two textures take turns, so that the frame being filled is never
 * the one a draw still in the renderer's hands reads. False when no texture could be made. */
bool show_rgba(obs_source_t *picture, const uint8_t *rgba, uint32_t width, uint32_t height);
/* Shows a picture decoded by libobs's image loader (gs_image_file_init), whose texture is made
 * here; the source owns it from now on, and frees it when no texture could be made (false). */
bool show_image(obs_source_t *picture, gs_image_file_t &decoded);
/* How often the source has been asked to draw: a filter's render target is refilled exactly
 * when this grows during a render of the filter. */
uint64_t picture_draws(obs_source_t *picture);
/* The texture shown (valid inside the graphics context once the source has drawn). */
gs_texture_t *picture_texture(obs_source_t *picture);

/* Creates a filter of type id from JSON settings (OBS's stored form) and attaches it to parent
 * (when given). */
obs_source_t *add_filter(obs_source_t *parent, const char *id, const char *name, const char *json);
void update_settings(obs_source_t *source, const char *json);

/* Drawing inside the graphics context, as libobs's own render loop does it: the GL device
 * starts with back-face culling on, and a render outside a scene can come out blank. */
void begin_scene();
void end_scene();
/* Starts drawing into target at width x height in a colour space, cleared, with an orthographic
 * view and blending that replaces; false (nothing to end) when the target cannot be drawn into. */
bool begin_target(gs_texrender_t *target, uint32_t width, uint32_t height, const vec4 &clear_color,
		  gs_color_space space = GS_CS_SRGB);
void end_target(gs_texrender_t *target);

template<typename T> struct pixels {
	uint32_t width = 0;
	uint32_t height = 0;
	std::vector<T> rgba; /* four channels a pixel, row 0 at the top */
	const T *at(uint32_t x, uint32_t y) const { return &rgba[(size_t(y) * width + x) * 4]; }
};
using image = pixels<uint8_t>;
using float_image = pixels<float>;

/* A render target and its stage surface, kept while size and format stay: re-creating them for
 * every frame costs more than the read-back itself. */
struct readback {
	gs_texrender_t *target = nullptr;
	gs_stagesurf_t *stage = nullptr;
	uint32_t width = 0;
	uint32_t height = 0;
	gs_color_format format = GS_UNKNOWN;
};

/* The read-back of 8-bit RGBA: as rendered (premultiplied: a picture without alpha looks as
 * over black), or straight, as a PNG keeps it. Other formats are always as rendered. */
enum class alpha { premultiplied, straight };

/* Inside the graphics context: makes rb's target and surface fit (false when they cannot be
 * made), and copies what rb's target holds into rows, packed (false when it cannot be read). */
bool fit(readback &rb, uint32_t width, uint32_t height, gs_color_format format);
bool read_rows(readback &rb, std::vector<uint8_t> &rows, alpha a = alpha::premultiplied);
/* Frees rb's target and surface (enters the graphics context). */
void release(readback &rb);

/* What a read-back renders into and how. */
struct request {
	uint32_t width = 0;
	uint32_t height = 0;
	gs_color_format format = GS_RGBA;
	vec4 clear_color = {}; /* transparent */
	gs_color_space space = GS_CS_SRGB;
	bool linear_srgb = false; /* libobs's linear-sRGB setting while drawing (a scene turns it on for its items) */
	alpha a = alpha::premultiplied;
};

/* Renders source with its filter chain into rb as asked and reads the pixels back into rows,
 * packed (left as they were when nothing could be read). */
bool read_back(readback &rb, obs_source_t *source, const request &req, std::vector<uint8_t> &rows);
/* The same in two steps (each entering the graphics context), so that the caller's work between
 * them overlaps the renderer's: the draw, handed to the renderer at once, then its pixels. */
bool draw_into(readback &rb, obs_source_t *source, const request &req);

/* The same once, with a target of its own: packed rows, empty when nothing could be read. */
std::vector<uint8_t> render_rows(obs_source_t *source, const request &req);
/* 8-bit RGBA cleared to transparent, at the source's current size or another. */
image render(obs_source_t *source, alpha a = alpha::premultiplied);
image render(obs_source_t *source, uint32_t width, uint32_t height, alpha a = alpha::premultiplied);
/* Floats from a GS_RGBA32F or GS_RGBA16F target (req.format), so that values beyond [0, 1], NaN
 * and infinity stay visible; empty for another format. */
float_image render_float(obs_source_t *source, const request &req);

} // namespace host
