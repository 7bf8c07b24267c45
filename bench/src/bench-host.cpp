#include "bench-host.h"
#include "callback-hooks.h"

#include <obs-module.h>
#include <util/base.h>
#include <util/bmem.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace bench_host {

namespace {

void log_handler(int level, const char *format, va_list args, void *)
{
	if (level > LOG_WARNING && !getenv("BENCH_VERBOSE"))
		return;
	char line[4096];
	vsnprintf(line, sizeof(line), format, args);
	fprintf(stderr, "[libobs %d] %s\n", level, line);
}

std::mutex tick_mutex;
std::condition_variable tick_cv;
uint64_t tick_count;

void count_tick(void *, float)
{
	{
		std::lock_guard<std::mutex> lock(tick_mutex);
		tick_count++;
	}
	tick_cv.notify_all();
}

struct input_data {
	std::mutex mutex;
	std::vector<uint8_t> rgba;
	std::atomic<uint32_t> width{0};
	std::atomic<uint32_t> height{0};
	uint32_t tex_width = 0;
	uint32_t tex_height = 0;
	bool dirty = false;
	gs_texture_t *texture = nullptr;
	std::atomic<uint64_t> renders{0};
};

const char *input_get_name(void *)
{
	return "bench input";
}

void *input_create(obs_data_t *, obs_source_t *)
{
	return new input_data();
}

void input_destroy(void *data)
{
	auto *input = static_cast<input_data *>(data);
	obs_enter_graphics();
	gs_texture_destroy(input->texture);
	obs_leave_graphics();
	delete input;
}

uint32_t input_get_width(void *data)
{
	return static_cast<input_data *>(data)->width;
}

uint32_t input_get_height(void *data)
{
	return static_cast<input_data *>(data)->height;
}

/* Draws the picture as a plain sprite with the default effect, as an image source would. */
void input_render(void *data, gs_effect_t *)
{
	auto *input = static_cast<input_data *>(data);
	{
		std::lock_guard<std::mutex> lock(input->mutex);
		if (input->dirty) {
			gs_texture_destroy(input->texture);
			input->texture = nullptr;
			input->tex_width = input->width;
			input->tex_height = input->height;
			if (input->tex_width && input->tex_height) {
				const uint8_t *rows = input->rgba.empty() ? nullptr : input->rgba.data();
				input->texture = gs_texture_create(input->tex_width, input->tex_height, GS_RGBA, 1,
								   rows ? &rows : nullptr, 0);
			}
			/* The picture now lives on the GPU; keep no second copy. */
			std::vector<uint8_t>().swap(input->rgba);
			input->dirty = false;
		}
	}
	input->renders++;
	if (!input->texture)
		return;

	note_input_draw_begin();
	gs_effect_t *effect = obs_get_base_effect(OBS_EFFECT_DEFAULT);
	gs_effect_set_texture(gs_effect_get_param_by_name(effect, "image"), input->texture);
	while (gs_effect_loop(effect, "Draw"))
		gs_draw_sprite(input->texture, 0, input->tex_width, input->tex_height);
	note_input_draw_end();
}

obs_source_info input_info()
{
	obs_source_info info = {};
	info.id = "bench_input";
	info.type = OBS_SOURCE_TYPE_INPUT;
	info.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_CUSTOM_DRAW;
	info.get_name = input_get_name;
	info.create = input_create;
	info.destroy = input_destroy;
	info.get_width = input_get_width;
	info.get_height = input_get_height;
	info.video_render = input_render;
	return info;
}

using gl_finish_fn = void (*)(void);
using gl_get_string_fn = const unsigned char *(*)(unsigned);
gl_finish_fn gl_finish;
gl_get_string_fn gl_get_string;

/* libobs-opengl runs on EGL here; core entry points are reachable through eglGetProcAddress. */
void *find_gl(const char *name)
{
	using egl_proc_fn = void *(*)(const char *);
	if (auto egl_proc = reinterpret_cast<egl_proc_fn>(dlsym(RTLD_DEFAULT, "eglGetProcAddress")))
		if (void *f = egl_proc(name))
			return f;
	if (void *f = dlsym(RTLD_DEFAULT, name))
		return f;
	if (void *gl = dlopen("libGL.so.1", RTLD_NOW | RTLD_GLOBAL))
		return dlsym(gl, name);
	return nullptr;
}

std::string gl_string(unsigned name)
{
	const unsigned char *s = gl_get_string ? gl_get_string(name) : nullptr;
	return s ? reinterpret_cast<const char *>(s) : "unknown";
}

void begin_target(gs_texrender_t *target, uint32_t width, uint32_t height)
{
	gs_texrender_reset(target);
	gs_texrender_begin(target, width, height);
	vec4 clear_color;
	vec4_zero(&clear_color);
	gs_clear(GS_CLEAR_COLOR, &clear_color, 0.0f, 0);
	gs_ortho(0.0f, float(width), 0.0f, float(height), -100.0f, 100.0f);
	gs_blend_state_push();
	gs_blend_function(GS_BLEND_ONE, GS_BLEND_ZERO);
}

void end_target(gs_texrender_t *target)
{
	gs_blend_state_pop();
	gs_texrender_end(target);
}

} // namespace

std::string variant_sampling(const std::string &variant)
{
	const size_t at = variant.find('@');
	return at == std::string::npos ? std::string() : variant.substr(at + 1);
}

std::string with_sampling(const std::string &settings, const std::string &variant)
{
	const std::string sampling = variant_sampling(variant);
	if (sampling.empty() || settings.size() < 2)
		return settings;
	return settings.substr(0, settings.size() - 1) + R"(,"sampling":")" + sampling + "\"}";
}

std::string variant_data_dir(const std::string &name)
{
	const std::string variant = name.substr(0, name.find('@'));
	if (variant == "shipped")
		return LENSFOLD_DATA_DIR;
	if (!variant.empty() && variant[0] == '/')
		return variant;
	return std::string(BENCH_VARIANTS_DIR) + "/" + variant;
}

bool start(const options &opts)
{
	base_set_log_handler(log_handler, nullptr);
	if (!obs_startup("en-US", nullptr, nullptr)) {
		fprintf(stderr, "obs_startup failed (is DISPLAY set to a live X server?)\n");
		return false;
	}

	obs_video_info ovi = {};
	ovi.graphics_module = "libobs-opengl";
	ovi.fps_num = opts.fps;
	ovi.fps_den = 1;
	ovi.base_width = 64;
	ovi.base_height = 64;
	ovi.output_width = 64;
	ovi.output_height = 64;
	ovi.output_format = VIDEO_FORMAT_RGBA;
	ovi.gpu_conversion = true;
	ovi.colorspace = VIDEO_CS_709;
	ovi.range = VIDEO_RANGE_FULL;
	ovi.scale_type = OBS_SCALE_BILINEAR;
	if (obs_reset_video(&ovi) != OBS_VIDEO_SUCCESS) {
		fprintf(stderr, "obs_reset_video failed\n");
		return false;
	}

	const obs_source_info info = input_info();
	obs_register_source(&info);

	obs_module_t *module = nullptr;
	if (obs_open_module(&module, opts.module_path.c_str(), opts.data_path.c_str()) != MODULE_SUCCESS ||
	    !obs_init_module(module)) {
		fprintf(stderr, "cannot load %s\n", opts.module_path.c_str());
		return false;
	}

	obs_enter_graphics();
	gl_finish = reinterpret_cast<gl_finish_fn>(find_gl("glFinish"));
	gl_get_string = reinterpret_cast<gl_get_string_fn>(find_gl("glGetString"));
	obs_leave_graphics();
	if (!gl_finish) {
		fprintf(stderr, "glFinish not found\n");
		return false;
	}

	obs_add_tick_callback(count_tick, nullptr);
	return true;
}

long stop()
{
	obs_remove_tick_callback(count_tick, nullptr);
	obs_shutdown();
	return bnum_allocs();
}

obs_source_t *create_input(uint32_t width, uint32_t height, std::vector<uint8_t> rgba)
{
	obs_source_t *source = obs_source_create("bench_input", "input", nullptr, nullptr);
	set_input_picture(source, width, height, std::move(rgba));
	return source;
}

void set_input_picture(obs_source_t *source, uint32_t width, uint32_t height, std::vector<uint8_t> rgba)
{
	auto *input = static_cast<input_data *>(obs_obj_get_data(source));
	std::lock_guard<std::mutex> lock(input->mutex);
	input->rgba = std::move(rgba);
	input->width = width;
	input->height = height;
	input->dirty = true;
}

uint64_t input_render_count(obs_source_t *source)
{
	return static_cast<input_data *>(obs_obj_get_data(source))->renders;
}

gs_texture_t *input_texture(obs_source_t *source)
{
	return static_cast<input_data *>(obs_obj_get_data(source))->texture;
}

obs_source_t *add_filter(obs_source_t *parent, const std::string &json)
{
	obs_data_t *settings = obs_data_create_from_json(json.c_str());
	obs_source_t *filter = obs_source_create("lensfold", "lensfold", settings, nullptr);
	obs_data_release(settings);
	if (filter && parent)
		obs_source_filter_add(parent, filter);
	return filter;
}

void update_filter(obs_source_t *filter, const std::string &json)
{
	obs_data_t *settings = obs_data_create_from_json(json.c_str());
	obs_source_update(filter, settings);
	obs_data_release(settings);
}

void remove_filter(obs_source_t *parent, obs_source_t *filter)
{
	obs_source_filter_remove(parent, filter);
}

bool wait_ticks(int n)
{
	std::unique_lock<std::mutex> lock(tick_mutex);
	const uint64_t goal = tick_count + static_cast<uint64_t>(n);
	return tick_cv.wait_for(lock, std::chrono::seconds(30), [&] { return tick_count >= goal; });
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
	/* The GL device starts with back-face culling on; libobs's own loop turns it off. */
	gs_begin_scene();
	gs_enable_depth_test(false);
	gs_set_cull_mode(GS_NEITHER);
	begin_target(target, width, height);
	obs_source_video_render(source);
	end_target(target);
	gs_end_scene();
}

void render_copy(gs_texrender_t *target, gs_texture_t *texture, uint32_t width, uint32_t height)
{
	gs_begin_scene();
	gs_enable_depth_test(false);
	gs_set_cull_mode(GS_NEITHER);
	begin_target(target, width, height);
	gs_effect_t *effect = obs_get_base_effect(OBS_EFFECT_DEFAULT);
	gs_effect_set_texture(gs_effect_get_param_by_name(effect, "image"), texture);
	while (gs_effect_loop(effect, "Draw"))
		gs_draw_sprite(texture, 0, width, height);
	end_target(target);
	gs_end_scene();
}

image render_and_read(obs_source_t *source)
{
	image out;
	const uint32_t width = obs_source_get_width(source), height = obs_source_get_height(source);
	if (!width || !height)
		return out;

	obs_enter_graphics();
	gs_texrender_t *target = gs_texrender_create(GS_RGBA, GS_ZS_NONE);
	gs_stagesurf_t *stage = gs_stagesurface_create(width, height, GS_RGBA);
	render_source(target, source, width, height);
	gs_stage_texture(stage, gs_texrender_get_texture(target));
	uint8_t *data = nullptr;
	uint32_t linesize = 0;
	if (gs_stagesurface_map(stage, &data, &linesize)) {
		out.width = width;
		out.height = height;
		out.rgba.resize(size_t(width) * height * 4);
		for (uint32_t y = 0; y < height; y++)
			memcpy(&out.rgba[size_t(y) * width * 4], data + size_t(y) * linesize, size_t(width) * 4);
		gs_stagesurface_unmap(stage);
	}
	gs_stagesurface_destroy(stage);
	gs_texrender_destroy(target);
	obs_leave_graphics();
	return out;
}

double now_seconds()
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace bench_host
