#pragma once

/* Writing the converted video with FFmpeg's libraries: RGBA frames encoded with libx264 or
 * libx265 in the input's colour space, packets of other streams copied as they are, and the
 * VR180 metadata, into an MP4 (fast start) or Matroska file. */

#include "options.h"
#include "video-input.h"
#include "vr180-inject.h"

#include <map>

struct video_output {
	AVFormatContext *format = nullptr;
	AVCodecContext *encoder = nullptr;
	SwsContext *from_rgba = nullptr;
	AVFrame *frame = nullptr;
	AVPacket *packet = nullptr;
	AVStream *video = nullptr;
	std::vector<int> stream_map; /* input stream index to output stream index, -1: not copied */
	std::vector<AVRational> input_time_bases;
	std::map<int64_t, int64_t> durations; /* frame durations by pts, until the packet leaves */
	bool header_written = false;
	bool exact_start = false; /* set before opening for a segment, whose times start anywhere */
};

/* Whether codec can encode width x height frames; if not, the reason naming the limit. */
std::string check_encodable(const std::string &codec, uint32_t width, uint32_t height);
/* The largest side codec takes. */
uint32_t largest_side(const std::string &codec);

/* Creates the output in file (a temporary, written as container) for frames of width x height
 * in in's colour space and time base, with the streams of in that container takes; notices
 * name the streams left out and a reduced bit depth. Returns false with the reason. */
bool open_video_output(video_output &out, const std::string &file, const std::string &container,
		       const encode_options &encode, uint32_t width, uint32_t height, eye_layout layout,
		       const video_input &in, std::vector<std::string> &notices, std::string &error);

/* Encodes one frame (RGBA rows, top first) with its input time. */
bool write_video_frame(video_output &out, const uint8_t *rgba, int64_t pts, int64_t duration, std::string &error);
/* Copies a packet of another input stream, if that stream is copied, its times moved earlier
 * by start_time (AV_TIME_BASE units): the input's start, which the video's times start from. */
bool copy_packet(video_output &out, AVPacket *packet, int64_t start_time, std::string &error);
/* Drains the encoder and completes the file (for MP4 moving its index to the front). */
bool finish_video_output(video_output &out, std::string &error);

void close_video_output(video_output &out);
