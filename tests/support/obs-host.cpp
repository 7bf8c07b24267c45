/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "obs-host.h"

#include <cstdio>
#include <cstdlib>

namespace obs_host {

// Passes the tests' calls on to the host library, translating their arguments into its option and
// request structs. The running libobs and its log live behind host, so nothing is kept here
// between calls: start() has to succeed before sources are made or rendered, and stop() ends that
// run. Render calls hand back the host's pixels, and a raw read of unexpected size becomes an
// empty result.
options default_options()
{
	options opts;
	opts.module_path = LENSFOLD_MODULE_PATH;
	opts.data_path = LENSFOLD_DATA_DIR;
	return opts;
}

bool start(const options &opts)
{
	// Cleared before the host starts, so the lines of starting up and loading the module are kept
	// while an earlier run's are gone.
	host::clear_log();
	host::options h;
	h.module_path = opts.module_path;
	h.data_path = opts.data_path;
	h.canvas_width = opts.base_width;
	h.canvas_height = opts.base_height;
	h.fps = opts.fps;
	// Being set is enough: an empty value or "0" turns it on too.
	h.log.verbose = getenv("OBS_HOST_VERBOSE") != nullptr;
	const host::result started = host::start(h);
	if (!started.ok())
		fprintf(stderr, "%s\n", started.reason.c_str());
	return started.ok();
}

long stop()
{
	return host::stop();
}

std::vector<std::string> log_lines()
{
	return host::log_lines();
}

void clear_log()
{
	host::clear_log();
}

int count_log_lines(const std::string &exact)
{
	return host::count_log_lines(exact);
}

obs_source_t *create_input(const char *name, uint32_t width, uint32_t height)
{
	obs_source_t *source = host::create_picture(name);
	// Sets the size with no pixels yet; set_input_picture() supplies them.
	host::set_picture(source, width, height, {});
	return source;
}

void set_input_picture(obs_source_t *source, uint32_t width, uint32_t height, std::vector<uint8_t> rgba)
{
	host::set_picture(source, width, height, std::move(rgba));
}

obs_source_t *add_filter(obs_source_t *parent, const char *json, const char *filter_id)
{
	return host::add_filter(parent, filter_id, "lensfold under test", json);
}

void update_filter(obs_source_t *filter, const char *json)
{
	host::update_settings(filter, json);
}

bool wait_ticks(int n)
{
	// At the default 240 ticks a second, 12 ticks take about 50 ms, far inside the limit.
	return host::wait_ticks(n, 10.0);
}

image render(obs_source_t *source)
{
	return host::render(source);
}

image render(obs_source_t *source, uint32_t width, uint32_t height)
{
	return host::render(source, width, height);
}

obs_source_t *create_float_input(const char *name, uint32_t width, uint32_t height, std::vector<float> rgba,
				 gs_color_space space)
{
	obs_source_t *source = host::create_picture(name);
	host::set_float_picture(source, width, height, std::move(rgba), space);
	return source;
}

namespace {

// Leaves clear_color at the request's default, which render_floats() relies on and
// render_rows_in_space() replaces.
host::request in_space(uint32_t width, uint32_t height, gs_color_format format, gs_color_space space, bool linear_srgb)
{
	host::request req;
	req.width = width;
	req.height = height;
	req.format = format;
	req.space = space;
	req.linear_srgb = linear_srgb;
	return req;
}

} // namespace

std::vector<uint8_t> render_rows_in_space(obs_source_t *source, uint32_t width, uint32_t height, gs_color_format format,
					  size_t pixel_size, const vec4 &clear_color, gs_color_space space,
					  bool linear_srgb)
{
	host::request req = in_space(width, height, format, space, linear_srgb);
	req.clear_color = clear_color;
	// A 4 x 2 target at 8 bytes a pixel has to give 64 bytes; another size comes back as empty
	// rows.
	std::vector<uint8_t> rows = host::render_rows(source, req);
	/* pixel_size tells the packing the caller expects: the format's own. */
	if (rows.size() != size_t(width) * height * pixel_size)
		rows.clear();
	return rows;
}

std::vector<float> render_floats(obs_source_t *source, uint32_t width, uint32_t height, gs_color_space space,
				 bool linear_srgb)
{
	return host::render_float(source, in_space(width, height, GS_RGBA32F, space, linear_srgb)).rgba;
}

} // namespace obs_host
