/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* Drives the real libobs headlessly for tests (over the host library): starts it with the
 * OpenGL renderer on the current X display, loads a lensfold module file from the build tree,
 * provides a test input source whose picture and size the test sets, and reads rendered pixels
 * back from the GPU. */

#include "host.h"

#include <obs.h>

#include <cstdint>
#include <string>
#include <vector>

namespace obs_host {

struct options {
	std::string module_path;  /* lensfold module file; empty: none loaded */
	std::string data_path;    /* its data directory */
	uint32_t base_width = 64; /* the host's canvas, unused by the filter */
	uint32_t base_height = 64;
	uint32_t fps = 240; /* a fast tick rate keeps waits short */
};

/* The production module and data directory, as built. */
options default_options();

/* Starts libobs and loads the module. Returns false (with the reason on stderr) on failure. */
bool start(const options &opts);
/* Shuts libobs down and returns libobs's count of allocations still live (0 when clean). */
long stop();

/* Every line libobs and the plug-ins logged since start or the last clear_log(). */
std::vector<std::string> log_lines();
void clear_log();
int count_log_lines(const std::string &exact);

/* A video source showing an RGBA picture (row 0 at the top). */
obs_source_t *create_input(const char *name, uint32_t width, uint32_t height);
void set_input_picture(obs_source_t *input, uint32_t width, uint32_t height, std::vector<uint8_t> rgba);

/* Creates a "lensfold" filter from JSON settings (OBS's stored form) and attaches it. */
obs_source_t *add_filter(obs_source_t *parent, const char *json, const char *filter_id = "lensfold");
void update_filter(obs_source_t *filter, const char *json);

/* Waits until libobs's video thread has run n more ticks (false after 10 s). */
bool wait_ticks(int n = 2);

using image = host::image;

/* Renders a source with its filter chain at its current size and reads the pixels back. */
image render(obs_source_t *source);
image render(obs_source_t *source, uint32_t width, uint32_t height);

/* A video source showing a float picture, four floats a pixel (row 0 at the top) in a
 * GS_RGBA32F texture, and reporting the colour space given: values beyond 1.0 reach its consumer
 * as they are. */
obs_source_t *create_float_input(const char *name, uint32_t width, uint32_t height, std::vector<float> rgba,
				 gs_color_space space);

/* Renders into a target of another format and colour space, cleared to clear_color first, drawn
 * with libobs's linear-sRGB setting as given (a scene turns it on for its items): the rows
 * packed, pixel_size bytes a pixel; empty when nothing could be read. */
std::vector<uint8_t> render_rows_in_space(obs_source_t *source, uint32_t width, uint32_t height, gs_color_format format,
					  size_t pixel_size, const vec4 &clear_color, gs_color_space space,
					  bool linear_srgb);

/* Four floats a pixel, rendered into a GS_RGBA32F target of the given space, cleared to zero. */
std::vector<float> render_floats(obs_source_t *source, uint32_t width, uint32_t height, gs_color_space space,
				 bool linear_srgb = false);

} // namespace obs_host
