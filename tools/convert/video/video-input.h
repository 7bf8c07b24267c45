/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* Reading a video file with FFmpeg's libraries: its main video stream (the largest picture; a
 * camera's two lens tracks side by side) decoded frame by frame into RGBA with the stream's own colour matrix and range (or kept as decoded, for the CPU
 * engine), and every other packet handed on
 * untouched (for the audio copied to the output). The frames are those ffmpeg shows when it
 * plays the file, at its times: frames an edit list hides are not given, times start where the
 * file starts (its start_time is subtracted, as ffmpeg does), a stream without timestamps is
 * timed at its frame rate, and times that do not increase are moved on by one tick. Damage and
 * truncation are told apart from the end of a whole file. */

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "av-error.h"
#include "av-owners.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

/* The colour properties of a stream, with untagged ones resolved (HD and larger: BT.709). */
struct video_colour {
	AVColorSpace matrix = AVCOL_SPC_BT709;
	AVColorRange range = AVCOL_RANGE_MPEG;
	AVColorPrimaries primaries = AVCOL_PRI_BT709;
	AVColorTransferCharacteristic transfer = AVCOL_TRC_BT709;
};

/* How a video is to be read. */
struct video_read_options {
	AVRational fps{0, 1};       /* the rate of a stream without timestamps; 0: the stream's own */
	bool allow_damaged = false; /* read on past damage (recorded in damage) instead of failing */
	/* The codec's in-loop deblocking left out (H.264's, HEVC's) in frames taller than this many
	 * rows (0: in none): a fifth less decoding, the pictures a little blockier, for a pass that
	 * only measures them scaled down. */
	uint32_t skip_loop_filter_above = 0;
};

struct video_input {
	input_format_ptr format;
	codec_context_ptr decoder;
	sws_context_ptr to_rgba;
	frame_ptr frame;
	frame_ptr rgba;
	packet_ptr packet;
	int stream = -1;
	uint32_t width = 0, height = 0;
	int bit_depth = 8;
	AVPixelFormat pixel_format = AV_PIX_FMT_NONE; /* as the stream's header declares it */
	video_colour colour;
	AVRational time_base{0, 1}; /* of the frames' times: the stream's, or 1 / rate when untimed */
	AVRational frame_rate{0, 1};
	int64_t start_time = 0;      /* the file's, AV_TIME_BASE units: subtracted from every time */
	bool untimed = false;        /* the stream has no timestamps: frame n is at n / frame_rate */
	int64_t expected_frames = 0; /* declared, or estimated from the duration; 0: unknown */
	int64_t frames_read = 0;
	int64_t frames_moved = 0;         /* frames whose time did not follow the one before, moved on */
	bool interlaced = false;          /* a decoded frame was interlaced */
	std::vector<std::string> notices; /* what the output will not keep of the input, found on opening */
	bool keep_yuv = false;            /* frames stay as decoded (video_frame::yuv), for the CPU engine */
	std::string damage;               /* the first damage or truncation found, if any */

	/* A camera that stores each lens in a video track of its own (two tracks of one size and
	 * rate): stream is the first, the left half of each frame, lens_stream the second, decoded
	 * beside it and placed to its right; width is twice a track's. -1 for one track. */
	int lens_stream = -1;
	codec_context_ptr lens_decoder;
	std::deque<frame_ptr> lens_frames; /* the second track's frames not yet paired */
	/* Packets read ahead of their track's decoding, so that only compressed data waits for the
	 * other track (a file that does not interleave its tracks holds one far ahead). */
	std::deque<packet_ptr> stream_packets, lens_packets;
	bool lens_draining = false;

	/* Reading state. */
	video_read_options options;
	bool draining = false;
	bool seeked = false;   /* read from a seek point: the frames before it are not counted */
	int64_t start_pts = 0; /* start_time in the stream's time base */
	int64_t last_pts = AV_NOPTS_VALUE;
	AVPixelFormat frame_format = AV_PIX_FMT_NONE; /* the first frame's, which every frame must have */
	int64_t video_packets = 0;
	int64_t video_end = AV_NOPTS_VALUE; /* the end of the latest video packet read, AV_TIME_BASE */
	int64_t any_end = AV_NOPTS_VALUE;   /* of any packet read */
};

/* One decoded frame: RGBA rows (top first, opaque) and its time in the stream's time base. */
struct video_frame {
	std::vector<uint8_t> rgba;
	int64_t pts = 0;
	int64_t duration = 0; /* 0: unknown */
	/* With keep_yuv: the decoded frame itself, in the caller's AVFrame, instead of rgba. */
	AVFrame *yuv = nullptr;
};

/* Opens path and its first video stream's decoder, checking its frame size before any frame is
 * decoded. Returns an exit status (exit_ok; exit_input; exit_usage for --fps on a stream with
 * timestamps) and the reason. */
int open_video_input(video_input &in, const std::string &path, const video_read_options &options, std::string &error);

/* Decodes the next frame into out; packets of other streams go to other_packet as they are
 * read. Returns 1 for a frame, 0 at the end of the video, -1 with the reason when the file
 * cannot be read on or, unless options.allow_damaged, is damaged or truncated. Damage read past
 * is in in.damage at the end. */
int read_video_frame(video_input &in, video_frame &out, const std::function<bool(AVPacket *)> &other_packet,
		     std::string &error);

void close_video_input(video_input &in);

/* Drops what the decoders hold, after a seek: the next frame read is the first after it. */
void flush_video_decoders(video_input &in);

/* What an interlaced input's conversion loses. */
std::string interlace_notice();

/* The reason to refuse a damaged or truncated input, naming --allow-damaged. */
std::string damage_refusal(const std::string &damage);

/* Whether a file name ends in an extension of a video container or elementary stream. */
bool has_video_extension(const std::string &path);

/* Makes frame (format, width, height set) refer to rgba rows it does not own, so that swscale
 * reads or writes them in place instead of copying. Returns false when out of memory. */
bool borrow_rgba(AVFrame *frame, const uint8_t *rgba, size_t size);
