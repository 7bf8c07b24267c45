#include "obs-host.h"

#include <obs-module.h>
#include <obs-nix-platform.h>
#include <util/base.h>
#include <util/bmem.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <X11/Xlib.h>

namespace obs_host {

namespace {

std::mutex log_mutex;
std::vector<std::string> log_store;

void log_handler(int level, const char *format, va_list args, void *)
{
	char line[4096];
	vsnprintf(line, sizeof(line), format, args);
	{
		std::lock_guard<std::mutex> lock(log_mutex);
		log_store.emplace_back(line);
	}
	if (level <= LOG_WARNING || getenv("OBS_HOST_VERBOSE"))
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

/* The test input: a texture made from the picture the test set, re-made when it changes. */
struct test_input {
	std::mutex mutex;
	std::vector<uint8_t> rgba;
	std::atomic<uint32_t> width;
	std::atomic<uint32_t> height;
	uint32_t tex_width;
	uint32_t tex_height;
	bool dirty;
	gs_texture_t *texture;
};

const char *input_get_name(void *)
{
	return "lensfold test input";
}

void *input_create(obs_data_t *, obs_source_t *)
{
	auto *input = new test_input();
	input->width = 0;
	input->height = 0;
	input->tex_width = 0;
	input->tex_height = 0;
	input->dirty = false;
	input->texture = nullptr;
	return input;
}

void input_destroy(void *data)
{
	auto *input = static_cast<test_input *>(data);
	obs_enter_graphics();
	gs_texture_destroy(input->texture);
	obs_leave_graphics();
	delete input;
}

uint32_t input_get_width(void *data)
{
	return static_cast<test_input *>(data)->width;
}

uint32_t input_get_height(void *data)
{
	return static_cast<test_input *>(data)->height;
}

void input_render(void *data, gs_effect_t *)
{
	auto *input = static_cast<test_input *>(data);
	{
		std::lock_guard<std::mutex> lock(input->mutex);
		if (input->dirty) {
			gs_texture_destroy(input->texture);
			input->texture = nullptr;
			input->tex_width = input->width;
			input->tex_height = input->height;
			if (input->tex_width && input->tex_height) {
				/* No picture set: an uninitialised texture of the right size. */
				const uint8_t *rows = input->rgba.empty() ? nullptr : input->rgba.data();
				input->texture = gs_texture_create(input->tex_width, input->tex_height, GS_RGBA, 1,
								   rows ? &rows : nullptr, 0);
			}
			input->dirty = false;
		}
	}
	if (!input->texture)
		return;

	gs_effect_t *effect = obs_get_base_effect(OBS_EFFECT_DEFAULT);
	gs_effect_set_texture(gs_effect_get_param_by_name(effect, "image"), input->texture);
	while (gs_effect_loop(effect, "Draw"))
		gs_draw_sprite(input->texture, 0, input->tex_width, input->tex_height);
}

obs_source_info input_info()
{
	obs_source_info info = {};
	info.id = "lensfold_test_input";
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

/* Xvfb refuses a connection now and then when many processes connect at once: retry briefly. */
Display *open_display()
{
	for (int attempt = 0; attempt < 20; attempt++) {
		if (Display *display = XOpenDisplay(nullptr))
			return display;
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
	return nullptr;
}

} // namespace

options default_options()
{
	options opts;
	opts.module_path = LENSFOLD_MODULE_PATH;
	opts.data_path = LENSFOLD_DATA_DIR;
	return opts;
}

bool start(const options &opts)
{
	clear_log();
	base_set_log_handler(log_handler, nullptr);

	/* One X connection for the whole process: left to itself, libobs opens a new one at every
	 * start, and a process that starts libobs many times runs out of them. */
	static Display *display = open_display();
	if (!display) {
		fprintf(stderr, "cannot open the X display (is DISPLAY set to a live X server?)\n");
		return false;
	}
	obs_set_nix_platform(OBS_NIX_PLATFORM_X11_EGL);
	obs_set_nix_platform_display(display);

	if (!obs_startup("en-US", nullptr, nullptr)) {
		fprintf(stderr, "obs_startup failed (is DISPLAY set to a live X server?)\n");
		return false;
	}

	obs_video_info ovi = {};
	ovi.graphics_module = "libobs-opengl";
	ovi.fps_num = opts.fps;
	ovi.fps_den = 1;
	ovi.base_width = opts.base_width;
	ovi.base_height = opts.base_height;
	ovi.output_width = opts.base_width;
	ovi.output_height = opts.base_height;
	ovi.output_format = VIDEO_FORMAT_RGBA;
	ovi.adapter = 0;
	ovi.gpu_conversion = true;
	ovi.colorspace = VIDEO_CS_709;
	ovi.range = VIDEO_RANGE_FULL;
	ovi.scale_type = OBS_SCALE_BILINEAR;
	const int reset = obs_reset_video(&ovi);
	if (reset != OBS_VIDEO_SUCCESS) {
		fprintf(stderr, "obs_reset_video failed: %d\n", reset);
		return false;
	}

	const obs_source_info info = input_info();
	obs_register_source(&info);

	if (!opts.module_path.empty()) {
		obs_module_t *module = nullptr;
		const int opened = obs_open_module(&module, opts.module_path.c_str(), opts.data_path.c_str());
		if (opened != MODULE_SUCCESS) {
			fprintf(stderr, "obs_open_module(%s) failed: %d\n", opts.module_path.c_str(), opened);
			return false;
		}
		if (!obs_init_module(module)) {
			fprintf(stderr, "obs_init_module(%s) failed\n", opts.module_path.c_str());
			return false;
		}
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

int count_log_lines(const std::string &exact)
{
	std::lock_guard<std::mutex> lock(log_mutex);
	return static_cast<int>(std::count(log_store.begin(), log_store.end(), exact));
}

obs_source_t *create_input(const char *name, uint32_t width, uint32_t height)
{
	obs_source_t *source = obs_source_create("lensfold_test_input", name, nullptr, nullptr);
	set_input_picture(source, width, height, {});
	return source;
}

void set_input_picture(obs_source_t *source, uint32_t width, uint32_t height, std::vector<uint8_t> rgba)
{
	auto *input = static_cast<test_input *>(obs_obj_get_data(source));
	std::lock_guard<std::mutex> lock(input->mutex);
	input->rgba = std::move(rgba);
	input->width = width;
	input->height = height;
	input->dirty = true;
}

obs_source_t *add_filter(obs_source_t *parent, const char *json, const char *filter_id)
{
	obs_data_t *settings = obs_data_create_from_json(json);
	obs_source_t *filter = obs_source_create(filter_id, "lensfold under test", settings, nullptr);
	obs_data_release(settings);
	if (filter && parent)
		obs_source_filter_add(parent, filter);
	return filter;
}

void update_filter(obs_source_t *filter, const char *json)
{
	obs_data_t *settings = obs_data_create_from_json(json);
	obs_source_update(filter, settings);
	obs_data_release(settings);
}

bool wait_ticks(int n)
{
	std::unique_lock<std::mutex> lock(tick_mutex);
	const uint64_t goal = tick_count + static_cast<uint64_t>(n);
	return tick_cv.wait_for(lock, std::chrono::seconds(10), [&] { return tick_count >= goal; });
}

image render(obs_source_t *source)
{
	return render(source, obs_source_get_width(source), obs_source_get_height(source));
}

std::vector<uint8_t> render_rows(obs_source_t *source, uint32_t width, uint32_t height, gs_color_format format,
				 size_t pixel_size, const vec4 &clear_color)
{
	std::vector<uint8_t> rows;
	if (!width || !height)
		return rows;

	obs_enter_graphics();
	gs_texrender_t *target = gs_texrender_create(format, GS_ZS_NONE);
	gs_stagesurf_t *stage = gs_stagesurface_create(width, height, format);

	/* As libobs's own render loop does: the GL device starts with back-face culling on. */
	gs_begin_scene();
	gs_enable_depth_test(false);
	gs_set_cull_mode(GS_NEITHER);
	if (gs_texrender_begin(target, width, height)) {
		gs_clear(GS_CLEAR_COLOR, &clear_color, 0.0f, 0);
		gs_ortho(0.0f, float(width), 0.0f, float(height), -100.0f, 100.0f);
		gs_blend_state_push();
		gs_blend_function(GS_BLEND_ONE, GS_BLEND_ZERO);
		obs_source_video_render(source);
		gs_blend_state_pop();
		gs_texrender_end(target);
	}
	gs_end_scene();

	gs_stage_texture(stage, gs_texrender_get_texture(target));
	uint8_t *data = nullptr;
	uint32_t linesize = 0;
	if (gs_stagesurface_map(stage, &data, &linesize)) {
		const size_t row = size_t(width) * pixel_size;
		rows.resize(row * height);
		for (uint32_t y = 0; y < height; y++)
			memcpy(&rows[y * row], data + size_t(y) * linesize, row);
		gs_stagesurface_unmap(stage);
	}
	gs_stagesurface_destroy(stage);
	gs_texrender_destroy(target);
	obs_leave_graphics();
	return rows;
}

image render(obs_source_t *source, uint32_t width, uint32_t height)
{
	vec4 transparent;
	vec4_zero(&transparent);
	image out;
	out.rgba = render_rows(source, width, height, GS_RGBA, 4, transparent);
	if (!out.rgba.empty()) {
		out.width = width;
		out.height = height;
	}
	return out;
}

namespace {

/* The float test input: its picture, size and space fixed at creation, its texture made on the
 * first render. */
struct float_input {
	std::vector<float> rgba;
	uint32_t width = 0, height = 0;
	gs_color_space space = GS_CS_SRGB;
	gs_texture_t *texture = nullptr;
};

constexpr const char *float_input_id = "lensfold_test_float_input";

void *float_input_create(obs_data_t *, obs_source_t *)
{
	return new float_input();
}

void float_input_destroy(void *data)
{
	auto *input = static_cast<float_input *>(data);
	obs_enter_graphics();
	gs_texture_destroy(input->texture);
	obs_leave_graphics();
	delete input;
}

void float_input_render(void *data, gs_effect_t *)
{
	auto *input = static_cast<float_input *>(data);
	if (!input->texture && input->width && input->height) {
		const auto *rows = reinterpret_cast<const uint8_t *>(input->rgba.data());
		input->texture = gs_texture_create(input->width, input->height, GS_RGBA32F, 1, &rows, 0);
	}
	if (!input->texture)
		return;
	gs_effect_t *effect = obs_get_base_effect(OBS_EFFECT_DEFAULT);
	gs_effect_set_texture(gs_effect_get_param_by_name(effect, "image"), input->texture);
	while (gs_effect_loop(effect, "Draw"))
		gs_draw_sprite(input->texture, 0, input->width, input->height);
}

void register_float_input()
{
	if (obs_get_source_output_flags(float_input_id) != 0)
		return;
	obs_source_info info = {};
	info.id = float_input_id;
	info.type = OBS_SOURCE_TYPE_INPUT;
	info.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_CUSTOM_DRAW;
	info.get_name = [](void *) {
		return "lensfold float test input";
	};
	info.create = float_input_create;
	info.destroy = float_input_destroy;
	info.get_width = [](void *data) {
		return static_cast<float_input *>(data)->width;
	};
	info.get_height = [](void *data) {
		return static_cast<float_input *>(data)->height;
	};
	info.video_render = float_input_render;
	info.video_get_color_space = [](void *data, size_t, const gs_color_space *) {
		return static_cast<float_input *>(data)->space;
	};
	obs_register_source(&info);
}

} // namespace

obs_source_t *create_float_input(const char *name, uint32_t width, uint32_t height, std::vector<float> rgba,
				 gs_color_space space)
{
	register_float_input();
	obs_source_t *source = obs_source_create(float_input_id, name, nullptr, nullptr);
	auto *input = static_cast<float_input *>(obs_obj_get_data(source));
	input->rgba = std::move(rgba);
	input->width = width;
	input->height = height;
	input->space = space;
	return source;
}

std::vector<uint8_t> render_rows_in_space(obs_source_t *source, uint32_t width, uint32_t height, gs_color_format format,
					  size_t pixel_size, const vec4 &clear_color, gs_color_space space,
					  bool linear_srgb)
{
	std::vector<uint8_t> rows;
	if (!width || !height)
		return rows;

	obs_enter_graphics();
	gs_texrender_t *target = gs_texrender_create(format, GS_ZS_NONE);
	gs_stagesurf_t *stage = gs_stagesurface_create(width, height, format);

	gs_begin_scene();
	gs_enable_depth_test(false);
	gs_set_cull_mode(GS_NEITHER);
	const bool previous_linear = gs_set_linear_srgb(linear_srgb);
	if (gs_texrender_begin_with_color_space(target, width, height, space)) {
		gs_clear(GS_CLEAR_COLOR, &clear_color, 0.0f, 0);
		gs_ortho(0.0f, float(width), 0.0f, float(height), -100.0f, 100.0f);
		gs_blend_state_push();
		gs_blend_function(GS_BLEND_ONE, GS_BLEND_ZERO);
		obs_source_video_render(source);
		gs_blend_state_pop();
		gs_texrender_end(target);
	}
	gs_set_linear_srgb(previous_linear);
	gs_end_scene();

	gs_stage_texture(stage, gs_texrender_get_texture(target));
	uint8_t *data = nullptr;
	uint32_t linesize = 0;
	if (gs_stagesurface_map(stage, &data, &linesize)) {
		const size_t row = size_t(width) * pixel_size;
		rows.resize(row * height);
		for (uint32_t y = 0; y < height; y++)
			memcpy(&rows[y * row], data + size_t(y) * linesize, row);
		gs_stagesurface_unmap(stage);
	}
	gs_stagesurface_destroy(stage);
	gs_texrender_destroy(target);
	obs_leave_graphics();
	return rows;
}

std::vector<float> render_floats(obs_source_t *source, uint32_t width, uint32_t height, gs_color_space space,
				 bool linear_srgb)
{
	vec4 zero;
	vec4_zero(&zero);
	const std::vector<uint8_t> rows =
		render_rows_in_space(source, width, height, GS_RGBA32F, 4 * sizeof(float), zero, space, linear_srgb);
	std::vector<float> out(rows.size() / sizeof(float));
	if (!rows.empty())
		memcpy(out.data(), rows.data(), rows.size());
	return out;
}

} // namespace obs_host
