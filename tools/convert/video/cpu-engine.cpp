/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "cpu-engine.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace {

using remap_engine::chroma_format;

/* A pixel format as the engine reads and writes it: three planes, little-endian above 8 bits. */
struct engine_format {
	int bits; /* 0: not one the engine takes */
	chroma_format chroma;
};

engine_format engine_format_of(AVPixelFormat format)
{
	switch (format) {
	case AV_PIX_FMT_YUV420P:
	case AV_PIX_FMT_YUVJ420P:
		return {8, chroma_format::yuv420};
	case AV_PIX_FMT_YUV422P:
	case AV_PIX_FMT_YUVJ422P:
		return {8, chroma_format::yuv422};
	case AV_PIX_FMT_YUV444P:
	case AV_PIX_FMT_YUVJ444P:
		return {8, chroma_format::yuv444};
	case AV_PIX_FMT_YUV420P10LE:
		return {10, chroma_format::yuv420};
	case AV_PIX_FMT_YUV422P10LE:
		return {10, chroma_format::yuv422};
	case AV_PIX_FMT_YUV444P10LE:
		return {10, chroma_format::yuv444};
	case AV_PIX_FMT_YUV420P12LE:
		return {12, chroma_format::yuv420};
	case AV_PIX_FMT_YUV422P12LE:
		return {12, chroma_format::yuv422};
	case AV_PIX_FMT_YUV444P12LE:
		return {12, chroma_format::yuv444};
	default:
		return {0, chroma_format::yuv420};
	}
}

std::string format_refusal(AVPixelFormat format, AVPixelFormat out_format)
{
	const engine_format from = engine_format_of(format), to = engine_format_of(out_format);
	const char *name = av_get_pix_fmt_name(format);
	if (!from.bits)
		return std::string("it takes 4:2:0, 4:2:2 and 4:4:4 video of 8, 10 or 12 bits, and the input is ") +
		       (name ? name : "unknown");
	const char *out_name = av_get_pix_fmt_name(out_format);
	if (!to.bits || to.bits > from.bits || (to.chroma != from.chroma && to.chroma != chroma_format::yuv420))
		return std::string("it cannot write ") + (name ? name : "unknown") + " as " +
		       (out_name ? out_name : "unknown");
	return "";
}

/* The engine set to read frames of format. */
void set_input_format(cpu_engine &e, AVPixelFormat format)
{
	const engine_format from = engine_format_of(format);
	e.in_format = format;
	e.bits = from.bits;
	e.input_chroma = from.chroma;
}

} // namespace

std::string cpu_engine_refusal(const video_input &in, AVPixelFormat out_format)
{
	return format_refusal(in.decoder ? in.decoder->pix_fmt : AV_PIX_FMT_NONE, out_format);
}

namespace {

/* The filter's mapping grid for the engine's input size, into e.grid, and its nodes. */
bool fetch_grid(cpu_engine &e, std::string &error)
{
	lensfold::mapping_grid g{};
	g.input_width = e.input_width;
	g.input_height = e.input_height;
	calldata_t cd;
	calldata_init(&cd);
	calldata_set_ptr(&cd, "grid", &g);
	const bool called = proc_handler_call(obs_source_get_proc_handler(e.filter), "mapping_grid", &cd);
	calldata_free(&cd);
	if (!called) {
		error = "the plug-in has no procedure mapping_grid";
		return false;
	}
	if (g.error) {
		e.table_error = g.error;
		error = std::string("the filter gives no mapping: ") + strerror(g.error);
		return false;
	}
	try {
		e.nodes.resize(lensfold::mapping_grid_node_floats(g));
	} catch (const std::bad_alloc &) {
		error = "out of memory for the filter's mapping";
		return false;
	}
	lensfold::fill_mapping_grid_nodes(g, e.nodes.data(), nullptr);
	e.grid = g;
	e.width = g.width;
	e.height = g.height;
	return true;
}

/* The plan for input rows of these strides, its taps still to be derived. */
bool make_engine_plan(cpu_engine &e, const ptrdiff_t strides[3], std::string &error)
{
	remap_engine::plan_options o{};
	o.input_width = e.input_width;
	o.input_height = e.input_height;
	o.bits = e.bits;
	o.output_bits = e.output_bits;
	o.full_range = e.full_range;
	o.siting = e.siting;
	o.input_chroma = e.input_chroma;
	o.output_chroma = e.output_chroma;
	o.sampling = e.grid.sampling;
	o.turning = e.turning;
	for (int i = 0; i < 3; i++)
		o.input_strides[i] = strides[i];
	e.plan = remap_engine::make_grid_plan(e.grid, e.nodes.data(), o);
	if (!e.plan)
		error = "out of memory for the CPU engine's plan";
	return e.plan != nullptr;
}

/* The row strides the decoder's own frame buffers will have: those of a buffer that its default
 * allocator gives for a frame of its size (the coded size, which decoders allocate) and format,
 * given back at once. Zero when it gives none. */
void expect_decoder_strides(cpu_engine &e, AVCodecContext *decoder)
{
	std::fill(std::begin(e.expected_strides), std::end(e.expected_strides), 0);
	if (decoder->get_buffer2 != avcodec_default_get_buffer2)
		return;
	AVFrame *f = av_frame_alloc();
	if (!f)
		return;
	f->format = decoder->pix_fmt;
	f->width = std::max(decoder->width, decoder->coded_width);
	f->height = std::max(decoder->height, decoder->coded_height);
	if (f->format == e.in_format && avcodec_default_get_buffer2(decoder, f, 0) == 0) {
		for (int i = 0; i < 3; i++)
			e.expected_strides[i] = f->linesize[i];
	}
	av_frame_free(&f);
}

} // namespace

bool open_cpu_engine(cpu_engine &e, obs_source_t *filter, const video_input &in, AVPixelFormat out_format,
		     std::string &error)
{
	e.filter = filter;
	e.input_width = in.width;
	e.input_height = in.height;
	e.out_format = out_format;
	set_input_format(e, in.decoder->pix_fmt);
	const engine_format to = engine_format_of(out_format);
	e.output_bits = to.bits;
	e.output_chroma = to.chroma;
	e.full_range = in.colour.range == AVCOL_RANGE_JPEG;
	e.siting = in.decoder && in.decoder->chroma_sample_location == AVCHROMA_LOC_CENTER
			   ? remap_engine::chroma_siting::centre
			   : remap_engine::chroma_siting::left;

	if (!fetch_grid(e, error))
		return false;
	expect_decoder_strides(e, in.decoder.get());

	/* One buffer per output frame, the planes' rows 64-byte aligned. */
	const int bytes = e.output_bits > 8 ? 2 : 1;
	const remap_engine::subsampling s = remap_engine::subsampling_of(e.output_chroma);
	const uint32_t cw = (e.width + s.x - 1) / s.x, ch = (e.height + s.y - 1) / s.y;
	e.linesizes[0] = int((e.width * bytes + 63) & ~63u);
	e.linesizes[1] = e.linesizes[2] = int((cw * bytes + 63) & ~63u);
	e.plane_offsets[0] = 0;
	e.plane_offsets[1] = size_t(e.linesizes[0]) * e.height;
	e.plane_offsets[2] = e.plane_offsets[1] + size_t(e.linesizes[1]) * ch;
	const size_t total = e.plane_offsets[2] + size_t(e.linesizes[2]) * ch + 64;
	e.pool = av_buffer_pool_init(total, nullptr);
	if (!e.pool) {
		error = "out of memory";
		return false;
	}
	return true;
}

AVFrame *cpu_engine_frame(cpu_engine &e, const AVFrame *in, std::string &error)
{
	const ptrdiff_t strides[3] = {in->linesize[0], in->linesize[1], in->linesize[2]};
	const AVPixelFormat format = AVPixelFormat(in->format);
	if (format != e.in_format) {
		/* Frames of another format than the header declares (it can be a later frame's, which
		 * probing decoded): the plan is remade for them if the engine can take them. The reader
		 * refuses a format that changes after the first frame. */
		if (const std::string refusal = format_refusal(format, e.out_format); !refusal.empty()) {
			error = "the video's frames are not as its header declares, and the CPU engine " + refusal;
			return nullptr;
		}
		set_input_format(e, format);
		remap_engine::free_plan(e.plan);
		e.plan = nullptr;
	}
	if (e.plan && !remap_engine::strides_match(e.plan, strides)) {
		/* A decoder that changes its row layout mid-stream: the taps are remade for it. */
		remap_engine::free_plan(e.plan);
		e.plan = nullptr;
	}
	if (!e.plan && !make_engine_plan(e, strides, error))
		return nullptr;
	AVFrame *out = av_frame_alloc();
	AVBufferRef *buffer = out ? av_buffer_pool_get(e.pool) : nullptr;
	if (!buffer) {
		av_frame_free(&out);
		error = "out of memory";
		return nullptr;
	}
	out->buf[0] = buffer;
	out->format = e.out_format;
	out->width = int(e.width);
	out->height = int(e.height);
	remap_engine::picture src{}, dst{};
	for (int i = 0; i < 3; i++) {
		out->data[i] = buffer->data + e.plane_offsets[i];
		out->linesize[i] = e.linesizes[i];
		src.planes[i] = {in->data[i], in->linesize[i]};
		dst.planes[i] = {out->data[i], out->linesize[i]};
	}
	if (!remap_engine::run_plan(e.plan, src, dst)) {
		av_frame_free(&out);
		error = "out of memory for the CPU engine's taps";
		return nullptr;
	}
	return out;
}

bool cpu_engine_prepare(cpu_engine &e, std::string &error)
{
	if (e.plan || !e.expected_strides[0])
		return true;
	if (!make_engine_plan(e, e.expected_strides, error))
		return false;
	if (!remap_engine::derive_taps(e.plan)) {
		error = "out of memory for the CPU engine's taps";
		return false;
	}
	return true;
}

void cpu_engine_turn(cpu_engine &e, const float rotation[9])
{
	lensfold::fill_mapping_grid_nodes(e.grid, e.nodes.data(), rotation);
	e.turning = true;
	/* Before the first frame the plan is made from these nodes. */
	if (e.plan)
		remap_engine::set_plan_grid(e.plan, e.nodes.data());
}

void close_cpu_engine(cpu_engine &e)
{
	remap_engine::free_plan(e.plan);
	e.plan = nullptr;
	av_buffer_pool_uninit(&e.pool);
	std::vector<float>().swap(e.nodes);
}

bool use_cpu_engine(const std::string &asked, const video_input &in, AVPixelFormat out_format, std::string &error)
{
	if (asked == "obs")
		return false;
	const std::string refusal = cpu_engine_refusal(in, out_format);
	if (asked == "cpu") {
		if (!refusal.empty())
			error = "--engine cpu cannot convert this: " + refusal;
		return refusal.empty();
	}
	std::string renderer;
	const bool software = software_renderer(renderer);
	blog(LOG_INFO, "[lensfold-convert] OpenGL renderer \"%s\": %s", renderer.c_str(),
	     software && refusal.empty() ? "cpu engine" : "obs engine");
	return refusal.empty() && software;
}
