/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* The converter's CPU engine (see remap-engine/): the filter's mapping grid, asked for once
 * through its procedure "mapping_grid", applied to the decoded frames in their own YUV planes, into frames
 * for the encoder from a pool; and the choice between it and libobs's render. */

#include "remap-engine.h"
#include "software-renderer.h"
#include "video-input.h"

#include <obs.h>

#include <string>
#include <vector>

/* "" when the CPU engine takes frames of in encoded as out_format (4:2:0, 4:2:2 or 4:4:4 of 8, 10
 * or 12 bits, into the same chroma format or 4:2:0, at the same bit depth or fewer); otherwise
 * why not. */
std::string cpu_engine_refusal(const video_input &in, AVPixelFormat out_format);

/* Whether frames go through the CPU engine for --engine asked: "cpu" (error set when it cannot
 * take them), "obs", or "auto" (on a software renderer, when it can take them). */
bool use_cpu_engine(const std::string &asked, const video_input &in, AVPixelFormat out_format, std::string &error);

struct cpu_engine {
	obs_source_t *filter = nullptr;
	lensfold::mapping_grid grid{};
	std::vector<float> nodes;       /* the grid's, of the lens model without a further rotation */
	uint32_t width = 0, height = 0; /* the output */
	uint32_t input_width = 0, input_height = 0;
	AVPixelFormat in_format = AV_PIX_FMT_NONE, out_format = AV_PIX_FMT_NONE;
	int bits = 8, output_bits = 8; /* the input's and the output's */
	bool full_range = false;
	remap_engine::chroma_siting siting = remap_engine::chroma_siting::left;
	remap_engine::chroma_format input_chroma = remap_engine::chroma_format::yuv420;
	remap_engine::chroma_format output_chroma = remap_engine::chroma_format::yuv420;
	int table_error = 0; /* the filter's reason to give no mapping (ENOTSUP: a calibration view) */
	remap_engine::plan *plan = nullptr;
	AVBufferPool *pool = nullptr; /* the output frames' buffers, all three planes in one */
	int linesizes[3]{};
	size_t plane_offsets[3]{};
};

/* Asks the filter for its mapping of in's frames and prepares the engine for outputs of
 * out_format; the plan itself is made at the first frame, for its strides. False with the reason. */
bool open_cpu_engine(cpu_engine &e, obs_source_t *filter, const video_input &in, AVPixelFormat out_format,
		     std::string &error);
/* Resamples a decoded frame into a new frame from the pool (null with the reason on failure). */
AVFrame *cpu_engine_frame(cpu_engine &e, const AVFrame *in, std::string &error);
/* Turns the view of the frames from the next one on by rotation (row-major, an output direction
 * to the one the lenses see before their own orientations): the grid's nodes evaluated anew. */
void cpu_engine_turn(cpu_engine &e, const float rotation[9]);
void close_cpu_engine(cpu_engine &e);
