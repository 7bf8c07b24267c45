/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "video-output.h"
#include "camm.h"
#include "sws-context.h"

extern "C" {
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <numeric>

namespace {

const char *encoder_of(const std::string &codec)
{
	return codec == "hevc" ? "libx265" : codec == "av1" ? "libsvtav1" : "libx264";
}

/* SVT-AV1 numbers its presets from 0 (slowest) to 13; the x264 name of about the same trade
 * chooses one, so that --preset means the same effort for every codec. */
int svt_av1_preset(const std::string &name)
{
	constexpr std::pair<const char *, int> presets[] = {
		{"ultrafast", 13}, {"superfast", 12}, {"veryfast", 11}, {"faster", 10},  {"fast", 9},
		{"medium", 8},     {"slow", 6},       {"slower", 5},    {"veryslow", 4}, {"placebo", 2},
	};
	for (const auto &[x264, svt] : presets) {
		if (name == x264)
			return svt;
	}
	return 8;
}

int send_to_muxer(video_output &out, AVPacket *packet, std::string &error)
{
	const int r = av_interleaved_write_frame(out.format.get(), packet);
	if (r < 0)
		error = "writing the output failed: " + av_error_text(r);
	return r;
}

/* Moves what the encoder has ready into the file. */
bool drain_encoder(video_output &out, std::string &error)
{
	for (;;) {
		const int r = avcodec_receive_packet(out.encoder.get(), out.packet.get());
		if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
			return true;
		if (r < 0) {
			error = "the encoder failed: " + av_error_text(r);
			return false;
		}
		/* libx264 and libx265 keep no frame durations: the last frame's would be lost. */
		if (const auto it = out.durations.find(out.packet->pts); it != out.durations.end()) {
			out.packet->duration = it->second;
			out.durations.erase(it);
		}
		out.packet->stream_index = out.video->index;
		av_packet_rescale_ts(out.packet.get(), out.encoder->time_base, out.video->time_base);
		/* Frames of the input at one time come out of the encoder at one time too, which the MP4
		 * muxer refuses as "Invalid argument". */
		const bool strict = !(out.format->oformat->flags & AVFMT_TS_NONSTRICT);
		if (out.packet->dts != AV_NOPTS_VALUE && out.last_dts != AV_NOPTS_VALUE &&
		    (out.packet->dts < out.last_dts || (strict && out.packet->dts == out.last_dts))) {
			char at[32];
			snprintf(at, sizeof(at), "%.3f", out.packet->dts * av_q2d(out.video->time_base));
			error = std::string("its video has frames at the same time (at ") + at + " s), which " +
				(strict ? "an MP4 file cannot hold: write .mkv" : "the output cannot hold");
			out.input_fault = true;
			return false;
		}
		out.last_dts = out.packet->dts;
		if (send_to_muxer(out, out.packet.get(), error) < 0)
			return false;
	}
}

/* The HDR10 data of a video: the stream's, or else its first frame's (HEVC and H.264 carry it in
 * SEI messages that only the decoder reads). */
struct hdr10 {
	AVMasteringDisplayMetadata display{};
	AVContentLightMetadata light{};
	bool has_display = false, has_light = false;
};

hdr10 hdr10_of(const video_input &in)
{
	hdr10 h;
	const AVStream *st = in.format->streams[in.stream];
	size_t size = 0;
	if (const uint8_t *d = av_stream_get_side_data(st, AV_PKT_DATA_MASTERING_DISPLAY_METADATA, &size);
	    d && size >= sizeof(h.display)) {
		memcpy(&h.display, d, sizeof(h.display));
		h.has_display = true;
	}
	if (const uint8_t *d = av_stream_get_side_data(st, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, &size);
	    d && size >= sizeof(h.light)) {
		memcpy(&h.light, d, sizeof(h.light));
		h.has_light = true;
	}
	const bool hdr = in.colour.transfer == AVCOL_TRC_SMPTE2084 || in.colour.transfer == AVCOL_TRC_ARIB_STD_B67;
	if ((h.has_display && h.has_light) || !hdr)
		return h;
	/* A reader of its own: the conversion's has not started, and the encoder needs them first. */
	const AVCodec *codec = avcodec_find_decoder(st->codecpar->codec_id);
	const codec_context_ptr dec(codec ? avcodec_alloc_context3(codec) : nullptr);
	const packet_ptr packet(av_packet_alloc());
	const frame_ptr frame(av_frame_alloc());
	input_format_ptr f;
	if (dec && packet && frame && open_input_format(f, in.format->url) >= 0 &&
	    unsigned(in.stream) < f->nb_streams && avcodec_parameters_to_context(dec.get(), st->codecpar) >= 0 &&
	    avcodec_open2(dec.get(), codec, nullptr) >= 0) {
		bool got = false;
		for (int read = 0; !got && read < 64 && av_read_frame(f.get(), packet.get()) >= 0; read++) {
			if (packet->stream_index == in.stream && avcodec_send_packet(dec.get(), packet.get()) >= 0)
				got = avcodec_receive_frame(dec.get(), frame.get()) >= 0;
			av_packet_unref(packet.get());
		}
		if (const AVFrameSideData *d =
			    got ? av_frame_get_side_data(frame.get(), AV_FRAME_DATA_MASTERING_DISPLAY_METADATA)
				: nullptr;
		    d && !h.has_display && d->size >= sizeof(h.display)) {
			memcpy(&h.display, d->data, sizeof(h.display));
			h.has_display = true;
		}
		if (const AVFrameSideData *d =
			    got ? av_frame_get_side_data(frame.get(), AV_FRAME_DATA_CONTENT_LIGHT_LEVEL) : nullptr;
		    d && !h.has_light && d->size >= sizeof(h.light)) {
			memcpy(&h.light, d->data, sizeof(h.light));
			h.has_light = true;
		}
	}
	return h;
}

/* The container's copy of what the first frame told (the stream's own is copied already). */
bool add_hdr10(AVStream *to, const hdr10 &h)
{
	if (h.has_display && !av_stream_get_side_data(to, AV_PKT_DATA_MASTERING_DISPLAY_METADATA, nullptr)) {
		uint8_t *d = av_stream_new_side_data(to, AV_PKT_DATA_MASTERING_DISPLAY_METADATA, sizeof(h.display));
		if (!d)
			return false;
		memcpy(d, &h.display, sizeof(h.display));
	}
	if (h.has_light && !av_stream_get_side_data(to, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, nullptr)) {
		uint8_t *d = av_stream_new_side_data(to, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, sizeof(h.light));
		if (!d)
			return false;
		memcpy(d, &h.light, sizeof(h.light));
	}
	return true;
}

/* The encoders' own options for the SEI messages: chromaticities in 0.00002, luminance in
 * 0.0001 cd/m2, green, blue, red and the white point. */
std::string hdr10_option(const hdr10 &h, bool x265)
{
	std::string text;
	if (h.has_display && h.display.has_primaries && h.display.has_luminance) {
		auto c = [](AVRational v) {
			return std::to_string(llround(av_q2d(v) * 50000));
		};
		auto xy = [&](const AVRational *p) {
			return "(" + c(p[0]) + "," + c(p[1]) + ")";
		};
		const AVRational(*p)[2] = h.display.display_primaries;
		text += std::string(x265 ? "master-display=" : "mastering-display=") + "G" + xy(p[1]) + "B" + xy(p[2]) +
			"R" + xy(p[0]) + "WP" + xy(h.display.white_point) + "L(" +
			std::to_string(llround(av_q2d(h.display.max_luminance) * 10000)) + "," +
			std::to_string(llround(av_q2d(h.display.min_luminance) * 10000)) + ")";
	}
	if (h.has_light)
		text += std::string(text.empty() ? "" : ":") + (x265 ? "max-cll=" : "cll=") +
			std::to_string(h.light.MaxCLL) + "," + std::to_string(h.light.MaxFALL);
	return text;
}

/* Whether a stream of the input starts after the file does (B-frames without an edit list, audio
 * after the video): its track begins with an empty edit, which the movie's time scale measures. */
bool starts_late(const video_input &in)
{
	for (unsigned i = 0; i < in.format->nb_streams; i++) {
		const AVStream *st = in.format->streams[i];
		if (st->start_time != AV_NOPTS_VALUE &&
		    av_compare_ts(st->start_time, st->time_base, in.start_time, AV_TIME_BASE_Q) > 0)
			return true;
	}
	return false;
}

/* The encoder's options: the preset, the quality or the bit rate, the HDR10 parameters and the
 * encoders' quiet logs. Sets what the context itself carries of them. */
AVDictionary *encoder_options(AVCodecContext *enc, const encode_options &encode, const video_input &in,
			      const hdr10 &hdr_data, const std::string &container)
{
	const bool av1 = encode.codec == "av1";
	AVDictionary *options = nullptr;
	const std::string preset = encode.preset.empty() ? default_preset : encode.preset;
	if (av1)
		av_dict_set_int(&options, "preset", svt_av1_preset(preset), 0);
	else
		av_dict_set(&options, "preset", preset.c_str(), 0);
	if (encode.bitrate > 0) {
		enc->bit_rate = encode.bitrate;
	} else {
		const int crf = encode.crf >= 0 ? encode.crf : default_crf(encode.codec);
		av_dict_set_int(&options, "crf", crf, 0);
	}
	if (const std::string hdr = hdr10_option(hdr_data, false); !hdr.empty() && encode.codec == "h264")
		av_dict_set(&options, "x264-params", hdr.c_str(), 0);
	if (av1) {
		/* SVT-AV1 prints its banner and configuration on stderr unless its log is set to errors;
		 * a key frame every five seconds or so, as for the other encoders, keeps seeking quick. */
		setenv("SVT_LOG", "1", 0);
		if (in.frame_rate.num > 0 && in.frame_rate.den > 0)
			enc->gop_size = std::clamp(int(5 * av_q2d(in.frame_rate)), 1, 300);
	}
	if (encode.codec == "hevc") {
		/* libx265 prints its banner and statistics on stderr unless told otherwise; hvc1 is the
		 * tag that Apple's players and the video sites expect in MP4. */
		const std::string hdr = hdr10_option(hdr_data, true);
		av_dict_set(&options, "x265-params", ("log-level=error" + (hdr.empty() ? "" : ":" + hdr)).c_str(), 0);
		enc->codec_tag = container == "mp4" ? MKTAG('h', 'v', 'c', '1') : 0;
	}
	return options;
}

/* The encoder for width x height frames in in's colour space and time base. */
int open_encoder(video_output &out, const AVCodec *codec, const std::string &container, const encode_options &encode,
		 uint32_t width, uint32_t height, const video_input &in, const hdr10 &hdr_data,
		 std::vector<std::string> &notices, std::string &error)
{
	AVCodecContext *enc = out.encoder.get();
	enc->width = int(width);
	enc->height = int(height);
	enc->pix_fmt = output_pixel_format(in, encode, notices);
	enc->time_base = in.time_base;
	enc->framerate = in.frame_rate;
	enc->sample_aspect_ratio = AVRational{1, 1};
	enc->color_range = in.colour.range;
	enc->colorspace = in.colour.matrix;
	enc->color_primaries = in.colour.primaries;
	enc->color_trc = in.colour.transfer;
	enc->thread_count = 0;
	if (out.format->oformat->flags & AVFMT_GLOBALHEADER)
		enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
	AVDictionary *options = encoder_options(enc, encode, in, hdr_data, container);
	const int opened = avcodec_open2(enc, codec, &options);
	av_dict_free(&options);
	if (opened < 0) {
		error = std::string("cannot open the ") + encoder_of(encode.codec) +
			" encoder: " + av_error_text(opened);
		return exit_output;
	}
	return exit_ok;
}

/* The video stream of the encoder's packets, with the VR180 metadata, what still holds of the
 * input video's properties, and the file's tags and chapters. */
bool add_video_stream(video_output &out, eye_layout layout, const video_input &in, const hdr10 &hdr_data,
		      std::vector<std::string> &notices)
{
	out.video = avformat_new_stream(out.format.get(), nullptr);
	if (!out.video || avcodec_parameters_from_context(out.video->codecpar, out.encoder.get()) < 0)
		return false;
	out.video->time_base = out.encoder->time_base;
	out.video->avg_frame_rate = in.frame_rate;
	return add_vr180_metadata(out.video, layout) &&
	       copy_video_properties(in.format->streams[in.stream], out.video, notices) &&
	       add_hdr10(out.video, hdr_data) && copy_file_metadata(in.format.get(), out.format.get(), false);
}

/* The other streams the container takes, in their order, at the times the video has. */
int add_other_streams(video_output &out, const std::string &container, audio_choice audio, const video_input &in,
		      std::vector<std::string> &notices, std::string &error)
{
	stream_copy_request copying;
	copying.container = container;
	copying.video = in.stream;
	copying.lens_video = in.lens_stream;
	copying.audio = audio;
	copying.offset = in.start_time; /* the video's times start there too */
	switch (add_copied_streams(out.streams, in.format.get(), out.format.get(), copying, notices, error)) {
	case copy_outcome::ok:
		return exit_ok;
	case copy_outcome::refused:
		return exit_usage;
	default:
		return exit_output;
	}
}

/* The conversion of the read-back's RGBA to the encoder's pixel format, in in's colour space.
 * Full chroma input: the chroma planes filtered from every pixel, not from pairs. Without
 * SWS_ACCURATE_RND (swscale's SIMD paths) the planes stay within one code value of the exact
 * conversion at 8 bits and equal at 10 (bench/src/sws-error.cpp measures it). */
bool make_from_rgba(video_output &out, uint32_t width, uint32_t height, const video_input &in, std::string &error)
{
	const AVPixelFormat pix_fmt = out.encoder->pix_fmt;
	SwsContext *sws = make_sws_context(width, height, AV_PIX_FMT_RGBA, pix_fmt, SWS_BICUBIC | SWS_FULL_CHR_H_INP);
	if (!sws) {
		error = "cannot convert RGBA to " + std::string(av_get_pix_fmt_name(pix_fmt));
		return false;
	}
	sws_setColorspaceDetails(sws, sws_getCoefficients(SWS_CS_DEFAULT), 1,
				 sws_getCoefficients(sws_matrix(in.colour.matrix)), in.colour.range == AVCOL_RANGE_JPEG,
				 0, 1 << 16, 1 << 16);
	out.from_rgba.reset(sws);
	return true;
}

} // namespace

/* MP4 keeps where each track starts in the movie's time scale, a millisecond unless told: a
 * segment starting between two would be read back moved. The least common multiple of the
 * tracks' scales, as the muxer chooses them, keeps every start exact. */
void keep_exact_starts(AVFormatContext *format)
{
	int64_t scale = 1;
	for (unsigned i = 0; i < format->nb_streams && scale > 0; i++) {
		const AVStream *st = format->streams[i];
		int64_t track = st->time_base.den;
		if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
			while (track < 10000)
				track *= 2;
		} else if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && st->codecpar->sample_rate > 0) {
			track = st->codecpar->sample_rate;
		}
		scale = std::lcm(scale, track);
		if (scale > INT32_MAX)
			scale = 0;
	}
	if (scale > 0)
		av_opt_set_int(format->priv_data, "movie_timescale", scale, 0);
}

uint32_t largest_side(const std::string &codec)
{
	/* H.264's common levels (up to 5.2) end at 4096 pixels across, HEVC's (up to 6.2) at 8192;
	 * AV1's level 6 reaches 16384 across but 8704 down, so 8192 is what decoders of either take. */
	return codec == "h264" ? 4096 : 8192;
}

const char *codec_title(const std::string &codec)
{
	return codec == "hevc" ? "HEVC" : codec == "av1" ? "AV1" : "H.264";
}

std::string check_encodable(const std::string &codec, uint32_t width, uint32_t height)
{
	const std::string name = codec_title(codec);
	const std::string size = std::to_string(width) + " x " + std::to_string(height);
	if (width > largest_side(codec) || height > largest_side(codec))
		return name + " takes frames of at most " + std::to_string(largest_side(codec)) +
		       " pixels on a side, and this output is " + size;
	if (width % 2 || height % 2)
		return name + " in 4:2:0 takes frames of even width and height only, and this output is " + size;
	return "";
}

int open_video_output(video_output &out, const std::string &file, const std::string &container,
		      const encode_options &encode, audio_choice audio, uint32_t width, uint32_t height,
		      eye_layout layout, const video_input &in, std::vector<std::string> &notices, std::string &error)
{
	const char *encoder_name = encoder_of(encode.codec);
	const AVCodec *codec = avcodec_find_encoder_by_name(encoder_name);
	if (!codec) {
		error = std::string("this FFmpeg has no ") + encoder_name + " encoder";
		return exit_output;
	}
	if (const int r = alloc_output_format(out.format, container.c_str()); r < 0) {
		error = "cannot make a " + container + " file: " + av_error_text(r);
		return exit_output;
	}
	out.encoder.reset(avcodec_alloc_context3(codec));
	out.frame.reset(av_frame_alloc());
	out.packet.reset(av_packet_alloc());
	if (!out.encoder || !out.frame || !out.packet) {
		error = "out of memory";
		return exit_output;
	}
	const hdr10 hdr_data = hdr10_of(in);
	if (const int status = open_encoder(out, codec, container, encode, width, height, in, hdr_data, notices, error);
	    status != exit_ok)
		return status;
	if (!add_video_stream(out, layout, in, hdr_data, notices)) {
		error = "out of memory";
		return exit_output;
	}
	if (const int status = add_other_streams(out, container, audio, in, notices, error); status != exit_ok)
		return status;

	out.format->output_ts_offset = copied_lead_in(out.streams, in.format.get());
	if ((out.exact_start || starts_late(in)) && container == "mp4")
		keep_exact_starts(out.format.get());
	if (out.motion_track && !(out.motion = add_camm_stream(out.format.get(), in.time_base))) {
		error = "out of memory";
		return exit_output;
	}
	if (error = start_vr180_file(out.format.get(), file, container, &out.mesh); !error.empty())
		return exit_output;
	out.header_written = true;
	return make_from_rgba(out, width, height, in, error) ? exit_ok : exit_output;
}

std::string chroma_of(AVPixelFormat format)
{
	const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(format);
	if (!d || d->nb_components < 3 || (d->flags & AV_PIX_FMT_FLAG_RGB))
		return "";
	if (d->log2_chroma_w == 1 && d->log2_chroma_h == 1)
		return "4:2:0";
	if (d->log2_chroma_w == 1 && d->log2_chroma_h == 0)
		return "4:2:2";
	if (d->log2_chroma_w == 0 && d->log2_chroma_h == 0)
		return "4:4:4";
	return "";
}

AVPixelFormat output_pixel_format(const video_input &in, const encode_options &encode,
				  std::vector<std::string> &notices)
{
	const bool ten_bit = in.bit_depth > 8 && encode.codec != "h264";
	if (in.bit_depth > 8 && !ten_bit)
		notices.push_back("the input has " + std::to_string(in.bit_depth) +
				  "-bit video; H.264 output is reduced to 8 bits (--codec hevc or av1 keeps 10)");
	else if (in.bit_depth > 10)
		notices.push_back("the input has " + std::to_string(in.bit_depth) + "-bit video; " +
				  (encode.codec == "av1" ? "AV1" : "HEVC") +
				  " output is reduced to 10 bits (Main10, what players decode)");
	const std::string chroma = chroma_of(in.pixel_format);
	/* SVT-AV1 encodes 4:2:0 alone (AV1's Main profile, what players decode). */
	const bool keepable = encode.codec != "av1" && (chroma == "4:2:2" || chroma == "4:4:4");
	if (encode.chroma == "keep" && !keepable && (chroma == "4:2:2" || chroma == "4:4:4"))
		notices.push_back("--chroma keep: SVT-AV1 encodes 4:2:0 only; the output is 4:2:0");
	const bool keep = encode.chroma == "keep" && keepable;
	if (!keep && (chroma == "4:2:2" || chroma == "4:4:4"))
		notices.push_back("the input's chroma is " + chroma +
				  "; the output's is 4:2:0, what headsets and video sites decode (--chroma keep "
				  "keeps " +
				  chroma + ")");
	if (keep && chroma == "4:4:4")
		return ten_bit ? AV_PIX_FMT_YUV444P10LE : AV_PIX_FMT_YUV444P;
	if (keep)
		return ten_bit ? AV_PIX_FMT_YUV422P10LE : AV_PIX_FMT_YUV422P;
	return ten_bit ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P;
}

bool write_motion_sample(video_output &out, const float angle_axis[3], int64_t pts, int64_t duration,
			 std::string &error)
{
	AVPacket *p = av_packet_alloc();
	packet_ptr owner(p);
	if (!p || av_new_packet(p, camm_sample_size) < 0) {
		error = "out of memory";
		return false;
	}
	camm_orientation_sample(angle_axis, p->data);
	p->stream_index = out.motion->index;
	p->pts = p->dts = pts;
	p->duration = duration;
	p->flags = AV_PKT_FLAG_KEY;
	av_packet_rescale_ts(p, out.encoder->time_base, out.motion->time_base);
	return send_to_muxer(out, p, error) >= 0;
}

bool write_video_frame(video_output &out, const uint8_t *rgba, int64_t pts, int64_t duration, std::string &error)
{
	AVFrame *f = out.frame.get();
	/* One buffer for every frame: a fresh one would cost the kernel's clearing of its pages each
	 * time. The encoders copy what they keep, so it is writable again at once; should an encoder
	 * still hold it, av_frame_make_writable gives the frame a buffer of its own. */
	if (!f->buf[0]) {
		f->format = out.encoder->pix_fmt;
		f->width = out.encoder->width;
		f->height = out.encoder->height;
	}
	const int r = f->buf[0] ? av_frame_make_writable(f) : av_frame_get_buffer(f, 0);
	if (r < 0) {
		error = "out of memory: " + av_error_text(r);
		return false;
	}
	AVFrame *src = av_frame_alloc();
	if (!src) {
		error = "out of memory";
		return false;
	}
	src->format = AV_PIX_FMT_RGBA;
	src->width = f->width;
	src->height = f->height;
	const int scaled = borrow_rgba(src, rgba, size_t(f->width) * f->height * 4)
				   ? sws_scale_frame(out.from_rgba.get(), f, src)
				   : AVERROR(ENOMEM);
	av_frame_free(&src);
	if (scaled < 0) {
		error = "converting a frame from RGBA failed: " + av_error_text(scaled);
		return false;
	}
	return write_video_picture(out, f, pts, duration, error);
}

bool write_video_picture(video_output &out, AVFrame *f, int64_t pts, int64_t duration, std::string &error)
{
	f->pts = pts;
	f->color_range = out.encoder->color_range;
	f->colorspace = out.encoder->colorspace;
	f->color_primaries = out.encoder->color_primaries;
	f->color_trc = out.encoder->color_trc;
	if (duration > 0)
		out.durations[pts] = duration;
	if (const int r = avcodec_send_frame(out.encoder.get(), f); r < 0) {
		error = "the encoder refused a frame: " + av_error_text(r);
		return false;
	}
	out.frames_sent = true;
	return drain_encoder(out, error);
}

int copy_packet(video_output &out, AVPacket *packet, std::string &error)
{
	switch (copy_stream_packet(out.streams, packet, error)) {
	case copy_outcome::ok:
		return exit_ok;
	case copy_outcome::bad_input:
		return exit_input;
	case copy_outcome::refused:
		return exit_usage;
	case copy_outcome::bad_output:
		break;
	}
	error = "writing the output failed: " + error;
	return exit_output;
}

bool finish_video_output(video_output &out, std::string &error)
{
	out.flushed = true;
	if (const int r = avcodec_send_frame(out.encoder.get(), nullptr); r < 0 && r != AVERROR_EOF) {
		error = "the encoder failed: " + av_error_text(r);
		return false;
	}
	if (!drain_encoder(out, error))
		return false;
	if (const copy_outcome o = finish_copied_streams(out.streams, error); o != copy_outcome::ok) {
		out.input_fault = o == copy_outcome::bad_input;
		return false;
	}
	const int trailer = av_write_trailer(out.format.get());
	out.header_written = false;
	if (trailer < 0) {
		error = "completing the output failed: " + av_error_text(trailer);
		return false;
	}
	if (out.format->pb->error < 0) {
		error = "writing the output failed: " + av_error_text(out.format->pb->error);
		return false;
	}
	const int closed = avio_closep(&out.format->pb);
	if (closed < 0) {
		error = "writing the output failed: " + av_error_text(closed);
		return false;
	}
	/* The context names the file as "file:" and its path. */
	const std::string container = !strcmp(out.format->oformat->name, "mp4") ? "mp4" : "matroska";
	if (const std::string e = finish_vr180_file(out.format->url + 5, container, &out.mesh); !e.empty()) {
		error = "writing the output failed: " + e;
		return false;
	}
	return true;
}

void close_video_output(video_output &out)
{
	/* SVT-AV1 waits in its teardown for the end of the stream it was never sent, for ever, and
	 * for the end of a stream that had no frame as well: an output given up on (a refused
	 * stream, a failed write) ends its stream, after a blank frame if it had none, its packets
	 * dropped. */
	AVCodecContext *enc = out.encoder.get();
	if (enc && avcodec_is_open(enc) && !out.flushed && out.frame && out.packet) {
		AVFrame *f = out.frame.get();
		if (!out.frames_sent) {
			av_frame_unref(f);
			f->format = enc->pix_fmt;
			f->width = enc->width;
			f->height = enc->height;
			if (av_frame_get_buffer(f, 0) >= 0) {
				for (int p = 0; p < AV_NUM_DATA_POINTERS && f->buf[p]; p++)
					memset(f->buf[p]->data, 0, f->buf[p]->size);
				f->pts = 0;
				out.frames_sent = avcodec_send_frame(enc, f) >= 0;
			}
		}
		if (out.frames_sent && avcodec_send_frame(enc, nullptr) >= 0) {
			while (avcodec_receive_packet(enc, out.packet.get()) >= 0)
				av_packet_unref(out.packet.get());
		}
	}
	close_stream_copy(out.streams);
	out = {};
}
