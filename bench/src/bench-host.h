/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* A headless libobs for the benchmarks (over the host library): starts the OpenGL renderer on
 * the current X display, loads the lensfold module with a chosen data directory (the shipped
 * effect or a variant), provides an input source whose picture the benchmark sets and whose
 * texture it can draw itself, and renders or reads back inside the graphics context. */

#include "host.h"
#include "lensfold-remap-table.h"
#include "mapping-grid.h"

#include <obs.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bench_host {

struct options {
	std::string module_path = LENSFOLD_MODULE_PATH;
	std::string data_path = LENSFOLD_DATA_DIR;
	uint32_t fps = 60;
};

/* The data directory of a variant of fisheye.effect kept in bench/variants, the shipped one for
 * "shipped", or any directory given by its absolute path. */
/* A variant is named by its effect (bench/variants/NAME, or "shipped"), optionally followed by
 * "@" and a sampling ("shipped@sharp"): the effect's directory and the settings that choose it. */
std::string variant_data_dir(const std::string &variant);
std::string variant_sampling(const std::string &variant);
/* The settings (a JSON object) with the variant's sampling added, when it names one. */
std::string with_sampling(const std::string &settings, const std::string &variant);

bool start(const options &opts);
/* Shuts libobs down; returns its count of live allocations (0 when clean). */
long stop();

obs_source_t *create_input(uint32_t width, uint32_t height, std::vector<uint8_t> rgba);
void set_input_picture(obs_source_t *input, uint32_t width, uint32_t height, std::vector<uint8_t> rgba);
/* How often the input has drawn itself: the filter's render target is refilled exactly when
 * this grows during a render of the filter. */
uint64_t input_render_count(obs_source_t *input);
/* The input's texture (valid inside the graphics context once the input has rendered). */
gs_texture_t *input_texture(obs_source_t *input);

obs_source_t *add_filter(obs_source_t *parent, const std::string &json);
void update_filter(obs_source_t *filter, const std::string &json);
/* Takes the filter off its parent and releases both. */
void release_filtered(obs_source_t *parent, obs_source_t *filter);

/* Waits until libobs's video thread has run n more ticks. */
bool wait_ticks(int n = 1);

/* Waits for the GPU (glFinish); call inside the graphics context. */
void gpu_finish();
/* The OpenGL renderer and version strings; call inside the graphics context. */
std::string gl_renderer();
std::string gl_version();

/* Both draw into target (created by the caller) at width x height inside the graphics context,
 * as libobs's own render loop does; neither reads back. */
void render_source(gs_texrender_t *target, obs_source_t *source, uint32_t width, uint32_t height);
/* The plain copy: the texture drawn with libobs's default effect into a target of this size. */
void render_copy(gs_texrender_t *target, gs_texture_t *texture, uint32_t width, uint32_t height);

using image = host::image;
/* Renders a source with its filters at its current size and reads the pixels back. */
image render_and_read(obs_source_t *source);

/* The filter's table for an input of this size, through its procedure "remap_table": the sizes
 * asked first, then table filled with width x height entries. The request's error says whether
 * the filter gave one. */
lensfold::remap_table_request remap_table(obs_source_t *filter, uint32_t input_width, uint32_t input_height,
					  std::vector<lensfold::remap_table_entry> &table);

/* The filter's mapping grid for an input of this size, through its procedure "mapping_grid"
 * (mapping-grid.h); its error says whether the filter gave one. */
lensfold::mapping_grid mapping_grid(obs_source_t *filter, uint32_t input_width, uint32_t input_height);

double now_seconds();

/* Prints a usage text, a format whose one %s is the program, to stderr and returns the exit
 * status of a bad command line, 2. */
int usage(const char *program, const char *format);

} // namespace bench_host
