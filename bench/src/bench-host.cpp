/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "bench-host.h"
#include "callback-hooks.h"

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace bench_host {

namespace {

using gl_finish_fn = void (*)(void);
using gl_get_string_fn = const unsigned char *(*)(unsigned);
// Filled in by start(); gpu_finish() calls it without a null check, so it may run only after
// start() has returned true.
gl_finish_fn gl_finish;
// May stay null: gl_string() then answers "unknown", and start() still succeeds.
gl_get_string_fn gl_get_string;

/* libobs-opengl runs on EGL here; core entry points are reachable through eglGetProcAddress. */
void *find_gl(const char *name)
{
	using egl_proc_fn = void *(*)(const char *);
	// Looked up at run time, so this code needs no link to EGL; without that function, or when it
	// returns null, the search goes on below.
	if (auto egl_proc = reinterpret_cast<egl_proc_fn>(dlsym(RTLD_DEFAULT, "eglGetProcAddress")))
		if (void *f = egl_proc(name))
			return f;
	if (void *f = dlsym(RTLD_DEFAULT, name))
		return f;
	// The handle is never closed, which keeps the library loaded and the returned address valid.
	if (void *gl = dlopen("libGL.so.1", RTLD_NOW | RTLD_GLOBAL))
		return dlsym(gl, name);
	return nullptr;
}

std::string gl_string(unsigned name)
{
	const unsigned char *s = gl_get_string ? gl_get_string(name) : nullptr;
	return s ? reinterpret_cast<const char *>(s) : "unknown";
}

} // namespace

std::string variant_sampling(const std::string &variant)
{
	// For "shipped@sharp" the '@' is at index 7, so the result is "sharp". A name without '@', or
	// with nothing after it, gives an empty string, which with_sampling() takes as nothing to add.
	const size_t at = variant.find('@');
	return at == std::string::npos ? std::string() : variant.substr(at + 1);
}

std::string with_sampling(const std::string &settings, const std::string &variant)
{
	const std::string sampling = variant_sampling(variant);
	if (sampling.empty() || settings.size() < 2)
		return settings;
	// The last character is cut off and taken to be the closing brace, so settings must end in "}"
	// with no space or newline after it. The comma needs a member before it: {"detail":"1"} with
	// "shipped@sharp" becomes {"detail":"1","sampling":"sharp"}.
	return settings.substr(0, settings.size() - 1) + R"(,"sampling":")" + sampling + "\"}";
}

std::string variant_data_dir(const std::string &name)
{
	// Without '@', find() returns npos and substr() keeps the whole name. The cut comes before the
	// tests below, so "shipped@sharp" still selects the shipped directory, and an absolute path
	// may carry a sampling too.
	const std::string variant = name.substr(0, name.find('@'));
	if (variant == "shipped")
		return LENSFOLD_DATA_DIR;
	if (!variant.empty() && variant[0] == '/')
		return variant;
	return std::string(BENCH_VARIANTS_DIR) + "/" + variant;
}

bool start(const options &opts)
{
	host::options h;
	h.module_path = opts.module_path;
	h.data_path = opts.data_path;
	h.fps = opts.fps;
	/* Nothing reads the lines: keeping them would allocate during the frames counted. */
	h.log.keep = false;
	// Being set is enough: even an empty BENCH_VERBOSE turns this on.
	h.log.verbose = getenv("BENCH_VERBOSE") != nullptr;
	/* The input's own drawing is left out of the filter's count of heap calls. */
	h.picture_draw_begin = note_input_draw_begin;
	h.picture_draw_end = note_input_draw_end;
	if (const host::result started = host::start(h); !started.ok()) {
		fprintf(stderr, "%s\n", started.reason.c_str());
		return false;
	}

	obs_enter_graphics();
	gl_finish = reinterpret_cast<gl_finish_fn>(find_gl("glFinish"));
	gl_get_string = reinterpret_cast<gl_get_string_fn>(find_gl("glGetString"));
	obs_leave_graphics();
	// Only glFinish is required, because the timing of GPU work rests on it; the other function
	// only supplies names to print.
	if (!gl_finish) {
		fprintf(stderr, "glFinish not found\n");
		return false;
	}
	return true;
}

long stop()
{
	return host::stop();
}

obs_source_t *create_input(uint32_t width, uint32_t height, std::vector<uint8_t> rgba)
{
	obs_source_t *source = host::create_picture("input");
	host::set_picture(source, width, height, std::move(rgba));
	return source;
}

void set_input_picture(obs_source_t *source, uint32_t width, uint32_t height, std::vector<uint8_t> rgba)
{
	host::set_picture(source, width, height, std::move(rgba));
}

uint64_t input_render_count(obs_source_t *source)
{
	return host::picture_draws(source);
}

gs_texture_t *input_texture(obs_source_t *source)
{
	return host::picture_texture(source);
}

obs_source_t *add_filter(obs_source_t *parent, const std::string &json)
{
	return host::add_filter(parent, "lensfold", "lensfold", json.c_str());
}

void update_filter(obs_source_t *filter, const std::string &json)
{
	host::update_settings(filter, json.c_str());
}

void release_filtered(obs_source_t *parent, obs_source_t *filter)
{
	// Taken off while the caller's references still hold both sources, so neither can be destroyed
	// during the removal. One reference to each is then dropped, and the caller must not use the
	// pointers afterwards.
	obs_source_filter_remove(parent, filter);
	obs_source_release(filter);
	obs_source_release(parent);
}

bool wait_ticks(int n)
{
	return host::wait_ticks(n, 30.0);
}

void gpu_finish()
{
	gl_finish();
}

std::string gl_renderer()
{
	return gl_string(0x1F01); /* GL_RENDERER */
}

std::string gl_version()
{
	return gl_string(0x1F02); /* GL_VERSION */
}

void render_source(gs_texrender_t *target, obs_source_t *source, uint32_t width, uint32_t height)
{
	vec4 transparent;
	vec4_zero(&transparent);
	host::begin_scene();
	// end_target() is called only when the target was begun, but end_scene() in either case, to
	// match begin_scene(). When the target can't be begun, nothing is drawn and the caller isn't
	// told.
	if (host::begin_target(target, width, height, transparent)) {
		obs_source_video_render(source);
		host::end_target(target);
	}
	host::end_scene();
}

void render_copy(gs_texrender_t *target, gs_texture_t *texture, uint32_t width, uint32_t height)
{
	vec4 transparent;
	vec4_zero(&transparent);
	host::begin_scene();
	if (host::begin_target(target, width, height, transparent)) {
		gs_effect_t *effect = obs_get_base_effect(OBS_EFFECT_DEFAULT);
		gs_effect_set_texture(gs_effect_get_param_by_name(effect, "image"), texture);
		// Runs once per pass of the technique and must continue until it returns false, since that
		// last call also ends the technique.
		while (gs_effect_loop(effect, "Draw"))
			gs_draw_sprite(texture, 0, width, height);
		host::end_target(target);
	}
	host::end_scene();
}

image render_and_read(obs_source_t *source)
{
	return host::render(source);
}

lensfold::remap_table_request remap_table(obs_source_t *filter, uint32_t input_width, uint32_t input_height,
					  std::vector<lensfold::remap_table_entry> &table)
{
	// Zeroed, so the first call goes out with no entries and a capacity of 0 and serves to learn
	// the width and height.
	lensfold::remap_table_request r{};
	r.input_width = input_width;
	r.input_height = input_height;
	calldata_t cd;
	calldata_init(&cd);
	calldata_set_ptr(&cd, "request", &r);
	proc_handler_t *ph = obs_source_get_proc_handler(filter);
	proc_handler_call(ph, "remap_table", &cd);
	// The cast makes the product a size_t: 3840 x 1920 gives 7372800 entries. If the first call
	// left the sizes at 0, the table ends up empty.
	table.assign(size_t(r.width) * r.height, lensfold::remap_table_entry{});
	r.entries = table.data();
	r.capacity = table.size();
	// The calldata holds the address of r, so this call sees the new entries and capacity without
	// setting the pointer again. The table must not be resized between taking data() and this
	// call.
	proc_handler_call(ph, "remap_table", &cd);
	calldata_free(&cd);
	return r;
}

lensfold::mapping_grid mapping_grid(obs_source_t *filter, uint32_t input_width, uint32_t input_height)
{
	lensfold::mapping_grid g{};
	g.input_width = input_width;
	g.input_height = input_height;
	// Set beforehand, so that a handler which leaves the field alone isn't mistaken for one that
	// succeeded.
	g.error = ENOSYS;
	calldata_t cd;
	calldata_init(&cd);
	calldata_set_ptr(&cd, "grid", &g);
	if (!proc_handler_call(obs_source_get_proc_handler(filter), "mapping_grid", &cd))
		g.error = ENOSYS;
	calldata_free(&cd);
	return g;
}

double now_seconds()
{
	// A steady clock isn't moved by changes to the system time; only the difference between two
	// readings means anything.
	return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int usage(const char *program, const char *format)
{
	fprintf(stderr, format, program);
	return 2;
}

} // namespace bench_host
