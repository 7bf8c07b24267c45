/*
 * Runs libobs without the OBS application, to draw pictures through the filter and read the result
 * back. The X display goes to host_start, which brings up the renderer and registers a small
 * picture source; host_load_module then adds the plug-in. For each picture, show_picture or
 * show_rgba swaps the source's texture, wait_ticks lets libobs's own thread take notice, and
 * render_source draws a source off screen and copies out its pixels. host_stop frees the read-back
 * surfaces kept between frames, and must run before the display is closed.
 */
#include "headless-obs.h"
#include "options.h"
#include "picture-check.h"

#include <graphics/image-file.h>
#include <obs-module.h>
#include <obs-nix-platform.h>
#include <util/base.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/stat.h>

namespace {

bool log_verbose;

// libobs's level numbers fall as severity rises, so "<= LOG_WARNING" lets warnings and errors
// through; the rest needs verbose. vsnprintf cuts a message that does not fit the buffer.
void log_handler(int level, const char *format, va_list args, void *)
{
	char line[4096];
	vsnprintf(line, sizeof(line), format, args);
	if (level <= LOG_WARNING || log_verbose) {
		const char *kind = level <= LOG_ERROR ? "error: " : level <= LOG_WARNING ? "warning: " : "";
		fprintf(stderr, "lensfold-convert: libobs: %s%s\n", kind, line);
	}
}

// tick_count is written by libobs's thread and read by wait_ticks, both under tick_mutex.
std::mutex tick_mutex;
std::condition_variable tick_cv;
uint64_t tick_count;

void count_tick(void *, float)
{
	{
		std::lock_guard<std::mutex> lock(tick_mutex);
		tick_count++;
	}
	// Notified after the lock is released, so a woken waiter can take the mutex at once.
	tick_cv.notify_all();
}

/* The picture source: one decoded picture as a texture. The texture is swapped only inside the
 * graphics context, which also serialises it with libobs's render; the size is read by libobs
 * from its own threads. */
struct picture_source {
	gs_image_file_t image;
	gs_texture_t *frame = nullptr; /* a picture from memory, shown instead of image when set */
	std::atomic<uint32_t> width;
	std::atomic<uint32_t> height;
};

const char *picture_get_name(void *)
{
	return "lensfold-convert picture";
}

void *picture_create(obs_data_t *, obs_source_t *)
{
	auto *p = new picture_source();
	p->image = {};
	p->width = 0;
	p->height = 0;
	return p;
}

// Textures may be freed only inside the graphics context, so both are released there before the
// object itself goes.
void picture_destroy(void *data)
{
	auto *p = static_cast<picture_source *>(data);
	obs_enter_graphics();
	gs_image_file_free(&p->image);
	gs_texture_destroy(p->frame);
	obs_leave_graphics();
	delete p;
}

uint32_t picture_get_width(void *data)
{
	return static_cast<picture_source *>(data)->width;
}

uint32_t picture_get_height(void *data)
{
	return static_cast<picture_source *>(data)->height;
}

// The source is registered as custom-draw, so it picks libobs's default effect itself and ignores
// the one passed in. Before a first picture is shown it draws nothing.
void picture_render(void *data, gs_effect_t *)
{
	auto *p = static_cast<picture_source *>(data);
	gs_texture_t *texture = p->frame ? p->frame : p->image.texture;
	if (!texture)
		return;
	gs_effect_t *effect = obs_get_base_effect(OBS_EFFECT_DEFAULT);
	gs_effect_set_texture(gs_effect_get_param_by_name(effect, "image"), texture);
	while (gs_effect_loop(effect, "Draw"))
		gs_draw_sprite(texture, 0, gs_texture_get_width(texture), gs_texture_get_height(texture));
}

/* Render target and stage surface, kept while the size stays: re-creating them per frame
 * costs more than the read-back itself. */
struct readback {
	// Used only inside the graphics context; width and height record the size the surfaces were
	// made for, and 0 means none yet.
	gs_texrender_t *target = nullptr;
	gs_stagesurf_t *stage = nullptr;
	uint32_t width = 0, height = 0;
} reader;

} // namespace

// The variable is tested first so that an unset display and one that cannot be opened get
// different advice. The display returned belongs to the caller, to be closed with close_x_display.
void *open_x_display(std::string &error)
{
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
	if (display)
		XCloseDisplay(static_cast<Display *>(display));
}

void capture_log(bool verbose)
{
	log_verbose = verbose;
	base_set_log_handler(log_handler, nullptr);

	/* libobs decodes pictures with ffmpeg, whose complaints would go straight to stderr: they
	 * are taken in here instead, to tell a damaged picture. */
	capture_decoder_messages(verbose);
}

bool host_start(void *display, std::string &error)
{
	// The platform and display have to be set before obs_startup, because libobs uses them while
	// it starts.
	obs_set_nix_platform(OBS_NIX_PLATFORM_X11_EGL);
	obs_set_nix_platform_display(display);
	if (!obs_startup("en-US", nullptr, nullptr)) {
		error = "libobs failed to start (obs_startup)";
		return false;
	}

	obs_video_info ovi = {};
	ovi.graphics_module = "libobs-opengl";
	/* A fast tick keeps the waits for a new picture short; the canvas is unused. */
	ovi.fps_num = 240;
	// 240 ticks a second make a tick about 4.2 ms, so waiting for two takes roughly 8 ms.
	ovi.fps_den = 1;
	ovi.base_width = ovi.output_width = 64;
	ovi.base_height = ovi.output_height = 64;
	ovi.output_format = VIDEO_FORMAT_RGBA;
	ovi.gpu_conversion = true;
	ovi.colorspace = VIDEO_CS_709;
	ovi.range = VIDEO_RANGE_FULL;
	ovi.scale_type = OBS_SCALE_BILINEAR;
	if (const int reset = obs_reset_video(&ovi); reset != OBS_VIDEO_SUCCESS) {
		error = "libobs could not start its OpenGL renderer (obs_reset_video: " + std::to_string(reset) + ")";
		return false;
	}

	obs_source_info info = {};
	info.id = "lensfold_convert_picture";
	info.type = OBS_SOURCE_TYPE_INPUT;
	info.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_CUSTOM_DRAW;
	info.get_name = picture_get_name;
	info.create = picture_create;
	info.destroy = picture_destroy;
	info.get_width = picture_get_width;
	info.get_height = picture_get_height;
	info.video_render = picture_render;
	// libobs keeps its own copy of info, so the local may go out of scope.
	obs_register_source(&info);

	// Ticks are counted from here on; without this callback wait_ticks would run into its timeout.
	obs_add_tick_callback(count_tick, nullptr);
	return true;
}

int host_load_module(const std::string &module_path, const std::string &data_path, std::string &error)
{
	struct stat st;
	if (stat(module_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
		error = "lensfold plug-in not found: " + module_path + " (build it, or give --plugin PATH)";
		return exit_environment;
	}
	const std::string effect = data_path + "/fisheye.effect";
	if (stat(effect.c_str(), &st) != 0) {
		error = "the plug-in's effect file is not there: " + effect + " (give --data DIR)";
		return exit_environment;
	}
	obs_module_t *module = nullptr;
	// Opening only loads the library and finds its exports. The filter gets registered by the
	// plug-in's load function, which obs_init_module runs, so both steps must succeed.
	if (const int opened = obs_open_module(&module, module_path.c_str(), data_path.c_str());
	    opened != MODULE_SUCCESS) {
		error = "cannot load the plug-in " + module_path +
			(opened == MODULE_MISSING_EXPORTS ? ": it is no OBS module" : " (see libobs's messages above)");
		return exit_environment;
	}
	if (!obs_init_module(module)) {
		error = "the plug-in " + module_path + " failed to initialise";
		return exit_environment;
	}
	return exit_ok;
}

void host_stop()
{
	if (!obs_initialized())
		return; /* obs_startup failed and has cleaned up after itself */
	// The surfaces need a live graphics context, so they go before obs_shutdown tears it down.
	obs_enter_graphics();
	gs_stagesurface_destroy(reader.stage);
	gs_texrender_destroy(reader.target);
	obs_leave_graphics();
	// With the size back at 0, a later render would make new surfaces instead of using the freed
	// ones.
	reader = {};
	obs_remove_tick_callback(count_tick, nullptr);
	obs_shutdown();
}

// A private source stays out of libobs's list of named sources. The caller owns the reference
// returned.
obs_source_t *create_picture_source()
{
	return obs_source_create_private("lensfold_convert_picture", "lensfold-convert input", nullptr);
}

// source must come from create_picture_source, as its data is cast to picture_source. The new
// picture is fully decoded and uploaded before the old one is freed, so on failure the source
// keeps showing what it had.
bool show_picture(obs_source_t *source, const std::string &path, bool allow_damaged, std::string &warning,
		  std::string &error)
{
	auto *p = static_cast<picture_source *>(obs_obj_get_data(source));
	auto too_large = [&](uint32_t w, uint32_t h) {
		error = path + " is " + std::to_string(w) + " x " + std::to_string(h) +
			" pixels: the largest picture lensfold-convert takes is " + std::to_string(max_picture_side) +
			" pixels on a side";
	};

	/* From the header first: a small file can declare a picture whose decoding alone would take
	 * gigabytes. */
	uint32_t declared_w = 0, declared_h = 0;
	// A header that cannot be read is no error yet: the decoder has the last word, and the size is
	// checked again after it.
	if (read_picture_size(path, declared_w, declared_h)) {
		if (declared_w > max_picture_side || declared_h > max_picture_side) {
			too_large(declared_w, declared_h);
			return false;
		}
		if (!declared_w || !declared_h) {
			error = "cannot decode " + path + ": its header declares a picture of " +
				std::to_string(declared_w) + " x " + std::to_string(declared_h) + " pixels";
			return false;
		}
	}

	/* Premultiplied, as OBS's image source loads pictures, so that the filter's filtering of
	 * transparent edges is right; render_source() undoes it for the PNG. */
	gs_image_file_t next = {};
	decoder_messages_begin();
	gs_image_file_init(&next, path.c_str());
	// Fetched before the result is looked at, since a failed decode quotes these messages too.
	const std::string damage = decoder_messages_end();
	// Copied now because gs_image_file_free zeroes the struct, and the messages below still need
	// the size.
	const uint32_t cx = next.cx, cy = next.cy;
	if (!next.loaded) {
		gs_image_file_free(&next);
		error = "cannot decode " + path + ": not a picture libobs can read" +
			(damage.empty() ? "" : " (" + damage + ")");
		return false;
	}
	if (!damage.empty()) {
		const std::string what = path + " is damaged: the decoder reports \"" + damage + "\"";
		if (!allow_damaged) {
			gs_image_file_free(&next);
			error = what + " (give --allow-damaged to convert what it decoded)";
			return false;
		}
		warning = what + "; converted as decoded";
	}
	// Covers pictures whose size the header reader could not give, before a texture is made of
	// them.
	if (cx > max_picture_side || cy > max_picture_side) {
		gs_image_file_free(&next);
		too_large(cx, cy);
		return false;
	}

	obs_enter_graphics();
	gs_image_file_init_texture(&next);
	const bool made = next.texture != nullptr;
	if (made) {
		// The frame from memory goes as well, since picture_render prefers it and would hide the
		// new picture.
		gs_image_file_free(&p->image);
		gs_texture_destroy(p->frame);
		p->frame = nullptr;
		// This hands the texture and its memory over to p, so next must not be freed after it.
		p->image = next;
	} else {
		gs_image_file_free(&next);
	}
	obs_leave_graphics();
	if (!made) {
		error = "cannot make a texture of " + path + " (" + std::to_string(cx) + " x " + std::to_string(cy) +
			")";
		return false;
	}
	p->width = p->image.cx;
	p->height = p->image.cy;
	return true;
}

// rgba must hold width * height * 4 bytes with no padding between rows. The texture is kept while
// the size stays the same, so a video's frames only upload pixels.
bool show_rgba(obs_source_t *source, const uint8_t *rgba, uint32_t width, uint32_t height, std::string &error)
{
	auto *p = static_cast<picture_source *>(obs_obj_get_data(source));
	if (width > max_picture_side || height > max_picture_side) {
		error = "a frame of " + std::to_string(width) + " x " + std::to_string(height) +
			" pixels is larger than the renderer takes (" + std::to_string(max_picture_side) +
			" pixels on a side)";
		return false;
	}
	obs_enter_graphics();
	if (p->frame && (gs_texture_get_width(p->frame) != width || gs_texture_get_height(p->frame) != height)) {
		gs_texture_destroy(p->frame);
		p->frame = nullptr;
	}
	if (p->frame) {
		gs_texture_set_image(p->frame, rgba, width * 4, false);
	} else {
		const uint8_t *planes[] = {rgba};
		// GS_DYNAMIC is what lets gs_texture_set_image refill this texture for later frames.
		p->frame = gs_texture_create(width, height, GS_RGBA, 1, planes, GS_DYNAMIC);
	}
	const bool made = p->frame != nullptr;
	obs_leave_graphics();
	if (!made) {
		error = "cannot make a texture of " + std::to_string(width) + " x " + std::to_string(height) +
			" pixels";
		return false;
	}
	p->width = width;
	p->height = height;
	return true;
}

// Waits for n more ticks from now: at a count of 100 and n = 2 it returns once the count reaches
// 102. The lock is held from reading the count until the wait begins, so no tick slips by between.
// False means libobs did not get there within 10 seconds.
bool wait_ticks(int n)
{
	std::unique_lock<std::mutex> lock(tick_mutex);
	const uint64_t goal = tick_count + static_cast<uint64_t>(n);
	return tick_cv.wait_for(lock, std::chrono::seconds(10), [&] { return tick_count >= goal; });
}

// Returns false, with rgba untouched, when the read-back surface cannot be mapped.
bool render_source(obs_source_t *source, uint32_t width, uint32_t height, std::vector<uint8_t> &rgba,
		   bool straight_alpha)
{
	bool done = false;
	obs_enter_graphics();
	if (reader.width != width || reader.height != height) {
		gs_stagesurface_destroy(reader.stage);
		gs_texrender_destroy(reader.target);
		reader.target = gs_texrender_create(GS_RGBA, GS_ZS_NONE);
		reader.stage = gs_stagesurface_create(width, height, GS_RGBA);
		reader.width = width;
		reader.height = height;
	}

	/* As libobs's own render loop does: the GL device starts with back-face culling on, and a
	 * render outside a scene can come out blank. */
	gs_begin_scene();
	gs_enable_depth_test(false);
	gs_set_cull_mode(GS_NEITHER);
	// Without the reset gs_texrender_begin would refuse, as the target counts as already rendered
	// from the frame before.
	gs_texrender_reset(reader.target);
	if (gs_texrender_begin(reader.target, width, height)) {
		vec4 clear_color;
		vec4_zero(&clear_color);
		gs_clear(GS_CLEAR_COLOR, &clear_color, 0.0f, 0);
		// One unit is one pixel, so the source is drawn at its own size from the top left corner.
		gs_ortho(0.0f, float(width), 0.0f, float(height), -100.0f, 100.0f);
		gs_blend_state_push();
		// The source's colour and alpha replace the cleared target unblended; blending would
		// multiply by alpha a second time.
		gs_blend_function(GS_BLEND_ONE, GS_BLEND_ZERO);
		obs_source_video_render(source);
		gs_blend_state_pop();
		gs_texrender_end(reader.target);
	}
	gs_end_scene();

	uint8_t *data = nullptr;
	uint32_t linesize = 0;
	gs_stage_texture(reader.stage, gs_texrender_get_texture(reader.target));
	if (gs_stagesurface_map(reader.stage, &data, &linesize)) {
		rgba.resize(size_t(width) * height * 4);
		// Rows are copied one by one because linesize may exceed width * 4 when the driver pads
		// them.
		for (uint32_t y = 0; y < height && !straight_alpha; y++)
			memcpy(&rgba[size_t(y) * width * 4], data + size_t(y) * linesize, size_t(width) * 4);
		for (uint32_t y = 0; y < height && straight_alpha; y++) {
			const uint8_t *src = data + size_t(y) * linesize;
			uint8_t *dst = &rgba[size_t(y) * width * 4];
			for (uint32_t x = 0; x < width; x++, src += 4, dst += 4) {
				const uint32_t a = src[3];
				// Divides the colour by alpha, rounding to nearest: 64 at alpha 128 gives (64 *
				// 255 + 64) / 128 = 128. Alpha 0 gives black instead of a division by zero, and
				// 255 needs no change. The cap is for a colour above its alpha: 130 at 128 gives
				// 259, which would wrap in a byte.
				for (int c = 0; c < 3; c++)
					dst[c] = a == 255 || a == 0
							 ? (a ? src[c] : 0)
							 : uint8_t(std::min<uint32_t>(255, (src[c] * 255 + a / 2) / a));
				dst[3] = uint8_t(a);
			}
		}
		gs_stagesurface_unmap(reader.stage);
		done = true;
	}
	obs_leave_graphics();
	return done;
}
