/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* Carrying one file's streams into another as they are: which input stream the output container
 * can take and how (copied packet for packet, audio encoded where the container cannot hold its
 * codec, left out with a notice, or refused before anything is written), with the streams' codec
 * parameters, tags, dispositions, side data and lead-in (edit lists), every packet moved by one
 * time offset. Used by the converter for the streams beside the video it encodes, and by the
 * metadata injector for all streams. */

#include "vr180-metadata.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

/* What to do with an audio stream whose codec the output container cannot hold. */
enum class audio_choice {
	encode, /* encode it to AAC (the default) */
	copy,   /* refuse: copy only, as it is */
	none,   /* leave all audio out, with a notice */
};

/* The choice an --audio value names ("copy", "none"; anything else, "encode", the default). */
inline audio_choice audio_choice_of(const std::string &name)
{
	return name == "copy" ? audio_choice::copy : name == "none" ? audio_choice::none : audio_choice::encode;
}

enum class copy_outcome {
	ok,
	refused,    /* the output cannot take a stream as asked: another container or option fixes it */
	bad_input,  /* the input's packets cannot go into the output as they are (or cannot be read) */
	bad_output, /* writing failed, or out of memory */
};

struct stream_copy_request {
	std::string container;   /* "mp4" or "matroska" */
	int video = -1;          /* the main video stream of the input */
	int lens_video = -1;     /* the second lens track converted with it, if any: not copied */
	bool copy_video = false; /* the injector copies the main video stream and gives it the layout's
				  * metadata; the converter encodes it itself and takes no other video */
	eye_layout layout = eye_layout::stereo;
	audio_choice audio = audio_choice::encode;
	/* Subtracted from every packet's time, in AV_TIME_BASE units: the input's start time, so that
	 * the output starts at 0 as the converted video does. */
	int64_t offset = 0;
};

struct audio_encoding;
struct audio_encoding_free {
	void operator()(audio_encoding *a) const;
};
using audio_encoding_ptr = std::unique_ptr<audio_encoding, audio_encoding_free>;

struct stream_copy {
	AVFormatContext *out = nullptr;
	std::string container;
	std::vector<int> map;                        /* input stream index to output index, -1: not copied */
	std::vector<AVRational> in_time_bases;       /* of the input streams */
	std::vector<int64_t> offsets;                /* the offset in each input stream's time base */
	std::vector<audio_encoding_ptr> encoders;    /* per input stream; null where copied */
	std::vector<int64_t> last_dts;               /* per output stream, the last written */
	std::vector<int64_t> written;                /* per output stream, packets written */
	std::vector<int64_t> last_in_dts, last_step; /* per input stream, for packets without a duration */
	std::vector<bool> drop_lead_in;              /* per input stream: leave out hidden lead-in packets */
};

/* The name of a stream in messages: "stream 1 (audio, pcm_s16le)". */
std::string stream_name(const AVStream *stream);

/* Decides for every input stream whether out takes it, before anything is written, and makes
 * the output streams (the converter makes its encoded video stream first). Notices name what is
 * left out or encoded. Returns ok, refused or bad_output (out of memory) with the reason. */
copy_outcome add_copied_streams(stream_copy &copy, const AVFormatContext *in, AVFormatContext *out,
				const stream_copy_request &request, std::vector<std::string> &notices,
				std::string &error);

/* How far (AV_TIME_BASE units) the copied streams of a Matroska output begin before the video:
 * the priming packet kept before an MP4 edit list's start (AAC's lead-in). Matroska takes no
 * time before 0, so its muxer would move every stream by the first packet it gets, which only
 * the part from the start holds; an output moved by this offset itself starts where the whole
 * conversion's does, from whichever time it starts. 0 for MP4, whose edit lists keep it. */
int64_t copied_lead_in(const stream_copy &copy, const AVFormatContext *in);

/* Writes one packet of an input stream (ignored if that stream is not copied), encoding it
 * where the stream is encoded. The packet is consumed. */
copy_outcome copy_stream_packet(stream_copy &copy, AVPacket *packet, std::string &error);

/* Drains the audio encoders; call before the trailer. */
copy_outcome finish_copied_streams(stream_copy &copy, std::string &error);

void close_stream_copy(stream_copy &copy);

/* The file's tags (title, creation_time, location, ...) and chapters. A stereo_mode tag is left
 * out: the Matroska muxer would take it over the main video's layout; so is the encoder tag
 * unless keep_encoder (a copy keeps it; a file encoded here names libavformat). Returns false
 * when out of memory. */
bool copy_file_metadata(const AVFormatContext *in, AVFormatContext *out, bool keep_encoder);

/* For the converter's encoded video: the input video's tags and side data that still describe
 * the converted frames (creation time, language, HDR10 mastering display and light level). The
 * rotation (display matrix) is left out, with a notice: the lenses are converted as recorded,
 * and a turned VR180 frame would show the sphere turned. So are the stereo layout and
 * projection, which the converted frame has its own of. */
bool copy_video_properties(const AVStream *from, AVStream *to, std::vector<std::string> &notices);
