/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* Owners of FFmpeg's objects: each freed by its own call when its owner goes, so that every path
 * out of a function, failures included, leaves nothing behind. */

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <memory>
#include <type_traits>

/* Frees with FFmpeg's call for the type, which takes the object or the address of its pointer. */
template<auto free_call> struct av_deleter {
	template<typename T> void operator()(T *object) const
	{
		if constexpr (std::is_invocable_v<decltype(free_call), T **>)
			free_call(&object);
		else
			free_call(object);
	}
};

using packet_ptr = std::unique_ptr<AVPacket, av_deleter<av_packet_free>>;
using frame_ptr = std::unique_ptr<AVFrame, av_deleter<av_frame_free>>;
using codec_context_ptr = std::unique_ptr<AVCodecContext, av_deleter<avcodec_free_context>>;
using sws_context_ptr = std::unique_ptr<SwsContext, av_deleter<sws_freeContext>>;
using swr_context_ptr = std::unique_ptr<SwrContext, av_deleter<swr_free>>;
using audio_fifo_ptr = std::unique_ptr<AVAudioFifo, av_deleter<av_audio_fifo_free>>;

/* A demuxer's context, from avformat_open_input. */
using input_format_ptr = std::unique_ptr<AVFormatContext, av_deleter<avformat_close_input>>;

/* A muxer's context: its file, if still open (a writer that completes the file closes it itself,
 * to see the error), then the context. */
struct output_format_free {
	void operator()(AVFormatContext *format) const
	{
		if (format->pb)
			avio_closep(&format->pb);
		avformat_free_context(format);
	}
};
using output_format_ptr = std::unique_ptr<AVFormatContext, output_format_free>;

/* avformat_open_input into an owner, which stays empty when it fails. Returns its status. */
inline int open_input_format(input_format_ptr &format, const char *url)
{
	AVFormatContext *opened = nullptr;
	const int r = avformat_open_input(&opened, url, nullptr, nullptr);
	format.reset(opened);
	return r;
}

/* avformat_alloc_output_context2 for a container's muxer into an owner. Returns its status. */
inline int alloc_output_format(output_format_ptr &format, const char *container)
{
	AVFormatContext *made = nullptr;
	const int r = avformat_alloc_output_context2(&made, nullptr, container, nullptr);
	format.reset(made);
	return r;
}
