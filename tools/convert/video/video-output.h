/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* Writing the converted video with FFmpeg's libraries: RGBA frames (or the CPU engine's YUV ones)
 * encoded with libx264 or libx265 in the input's colour space, packets of other streams copied as
 * they are, and the VR180 metadata, into an MP4 (fast start) or Matroska file. */

#include "options.h"
#include "stream-copy.h"
#include "video-input.h"
#include "vr180-inject.h"

#include <map>

struct video_output {
	output_format_ptr format;
	codec_context_ptr encoder;
	sws_context_ptr from_rgba;
	frame_ptr frame;
	packet_ptr packet;
	AVStream *video = nullptr;
	stream_copy streams;                  /* the input's other streams */
	std::map<int64_t, int64_t> durations; /* frame durations by pts, until the packet leaves */
	bool header_written = false;
	int64_t last_dts = AV_NOPTS_VALUE; /* of the video packets written */
	bool input_fault = false;          /* the last failure was the input's frames, not the writing */
	bool exact_start = false;          /* set before opening for a segment, whose times start anywhere */
	bool motion_track = false;         /* set before opening: a camm track of the camera's orientation */
	AVStream *motion = nullptr;        /* that track, once opened */
	bool frames_sent = false;          /* the encoder took a frame */
	bool flushed = false;              /* the encoder was sent the end of the stream */
	mesh_projection mesh;              /* set before opening: the projection a mesh, not equirectangular */
};

/* The input's chroma subsampling as "4:2:0", "4:2:2" or "4:4:4"; "" for any other (RGB, grey, or
 * subsampled otherwise). */
std::string chroma_of(AVPixelFormat format);

/* The encoder's pixel format for in's frames: 4:2:0, or the input's 4:2:2 or 4:4:4 with --chroma
 * keep; 10 bits for deeper input in HEVC, else 8. Notices name what is reduced. */
AVPixelFormat output_pixel_format(const video_input &in, const encode_options &encode,
				  std::vector<std::string> &notices);

/* Whether codec can encode width x height frames; if not, the reason naming the limit. */
std::string check_encodable(const std::string &codec, uint32_t width, uint32_t height);
/* The largest side codec takes. */
uint32_t largest_side(const std::string &codec);

/* Sets an MP4 muxer's movie time scale to one that keeps each track's start exact (it is a
 * millisecond otherwise): for a file whose tracks start at any time, a segment's or a joined
 * one's. Call once its streams are made, before the header. */
void keep_exact_starts(AVFormatContext *format);

/* Creates the output in file (a temporary, written as container) for frames of width x height
 * in in's colour space and time base, with the file's tags and chapters, the video's properties
 * that still hold, and in's audio and subtitles (audio encoded where container cannot hold it, as
 * audio says); notices name what is left out or encoded and a reduced bit depth. Returns an exit
 * status (exit_usage: a stream refused as asked, exit_output) with the reason. */
int open_video_output(video_output &out, const std::string &file, const std::string &container,
		      const encode_options &encode, audio_choice audio, uint32_t width, uint32_t height,
		      eye_layout layout, const video_input &in, std::vector<std::string> &notices, std::string &error);

/* Encodes one frame (RGBA rows, top first) with its input time. */
bool write_video_frame(video_output &out, const uint8_t *rgba, int64_t pts, int64_t duration, std::string &error);
/* Encodes one frame already in the encoder's pixel format and size (the CPU engine's). */
bool write_video_picture(video_output &out, AVFrame *picture, int64_t pts, int64_t duration, std::string &error);
/* Copies a packet of another input stream, if that stream is copied; its time moves by the
 * input's start time, as the video's does. Returns an exit status (exit_input: packets the
 * container cannot hold as they are) with the reason. */
int copy_packet(video_output &out, AVPacket *packet, std::string &error);
/* Writes the camera's orientation at a video frame's time (angle-axis, radians, camm's axes) into
 * the motion track. */
bool write_motion_sample(video_output &out, const float angle_axis[3], int64_t pts, int64_t duration,
			 std::string &error);
/* Drains the encoder and completes the file (for MP4 moving its index to the front). */
bool finish_video_output(video_output &out, std::string &error);

void close_video_output(video_output &out);
