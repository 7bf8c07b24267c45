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

struct packet_free {
	void operator()(AVPacket *packet) const { av_packet_free(&packet); }
};
using packet_ptr = std::unique_ptr<AVPacket, packet_free>;

struct frame_free {
	void operator()(AVFrame *frame) const { av_frame_free(&frame); }
};
using frame_ptr = std::unique_ptr<AVFrame, frame_free>;

struct codec_context_free {
	void operator()(AVCodecContext *context) const { avcodec_free_context(&context); }
};
using codec_context_ptr = std::unique_ptr<AVCodecContext, codec_context_free>;

/* A demuxer's context, from avformat_open_input. */
struct input_format_free {
	void operator()(AVFormatContext *format) const { avformat_close_input(&format); }
};
using input_format_ptr = std::unique_ptr<AVFormatContext, input_format_free>;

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

struct sws_context_free {
	void operator()(SwsContext *context) const { sws_freeContext(context); }
};
using sws_context_ptr = std::unique_ptr<SwsContext, sws_context_free>;

struct swr_context_free {
	void operator()(SwrContext *context) const { swr_free(&context); }
};
using swr_context_ptr = std::unique_ptr<SwrContext, swr_context_free>;

struct audio_fifo_free {
	void operator()(AVAudioFifo *fifo) const { av_audio_fifo_free(fifo); }
};
using audio_fifo_ptr = std::unique_ptr<AVAudioFifo, audio_fifo_free>;
