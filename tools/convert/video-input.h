#pragma once

/* Reading a video file with FFmpeg's libraries: its first video stream decoded frame by frame
 * into RGBA with the stream's own colour matrix and range (or kept as decoded, for the CPU
 * engine), and every other packet handed on untouched (for the audio copied to the output). */

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "av-error.h"

#include <cstdint>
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

struct video_input {
	AVFormatContext *format = nullptr;
	AVCodecContext *decoder = nullptr;
	SwsContext *to_rgba = nullptr;
	AVFrame *frame = nullptr;
	AVFrame *rgba = nullptr;
	AVPacket *packet = nullptr;
	int stream = -1;
	bool draining = false;
	uint32_t width = 0, height = 0;
	int bit_depth = 8;
	video_colour colour;
	AVRational time_base{0, 1};
	AVRational frame_rate{0, 1};
	int64_t declared_frames = 0; /* as the container counts them; 0: not told */
	int64_t expected_frames = 0; /* declared, or estimated from the duration; 0: unknown */
	int64_t frames_read = 0;
	bool keep_yuv = false; /* frames stay as decoded (video_frame::yuv), for the CPU engine */
	std::string damage;    /* what the decoder reported lost, if anything */
};

/* One decoded frame: RGBA rows (top first, opaque) and its time in the stream's time base. */
struct video_frame {
	std::vector<uint8_t> rgba;
	int64_t pts = 0;
	int64_t duration = 0; /* 0: unknown */
	/* With keep_yuv: the decoded frame itself, in the caller's AVFrame, instead of rgba. */
	AVFrame *yuv = nullptr;
};

/* Opens path and its first video stream's decoder. Returns an exit status (exit_ok or
 * exit_input) and the reason. */
int open_video_input(video_input &in, const std::string &path, std::string &error);

/* Decodes the next frame into out; packets of other streams go to other_packet as they are
 * read. Returns 1 for a frame, 0 at the end, -1 with the reason when the file is damaged or
 * cannot be read on. */
int read_video_frame(video_input &in, video_frame &out, const std::function<bool(AVPacket *)> &other_packet,
		     std::string &error);

void close_video_input(video_input &in);

/* Whether a file name ends in an extension of a video container. */
bool has_video_extension(const std::string &path);

/* Makes frame (format, width, height set) refer to rgba rows it does not own, so that swscale
 * reads or writes them in place instead of copying. Returns false when out of memory. */
bool borrow_rgba(AVFrame *frame, const uint8_t *rgba, size_t size);
