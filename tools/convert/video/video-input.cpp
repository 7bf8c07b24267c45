/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "video-input.h"
#include "time-text.h"
#include "options.h"
#include "picture-check.h"
#include "sws-context.h"
#include "video-streams.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <filesystem>

namespace {

/* The yuvj formats are their plain twins at full range; swscale is told the range itself. */
AVPixelFormat without_jpeg_range(AVPixelFormat f, bool &full)
{
	switch (f) {
	case AV_PIX_FMT_YUVJ420P:
		full = true;
		return AV_PIX_FMT_YUV420P;
	case AV_PIX_FMT_YUVJ422P:
		full = true;
		return AV_PIX_FMT_YUV422P;
	case AV_PIX_FMT_YUVJ444P:
		full = true;
		return AV_PIX_FMT_YUV444P;
	case AV_PIX_FMT_YUVJ440P:
		full = true;
		return AV_PIX_FMT_YUV440P;
	case AV_PIX_FMT_YUVJ411P:
		full = true;
		return AV_PIX_FMT_YUV411P;
	default:
		return f;
	}
}

video_colour resolve_colour(const AVCodecParameters *par, bool jpeg_range)
{
	video_colour c;
	/* Untagged video is BT.709 from HD up, BT.601 below, as players assume. */
	const bool hd = par->width >= 1280 || par->height > 576;
	c.matrix = par->color_space != AVCOL_SPC_UNSPECIFIED && par->color_space != AVCOL_SPC_RESERVED
			   ? par->color_space
		   : hd ? AVCOL_SPC_BT709
			: AVCOL_SPC_SMPTE170M;
	c.primaries = par->color_primaries != AVCOL_PRI_UNSPECIFIED && par->color_primaries != AVCOL_PRI_RESERVED
			      ? par->color_primaries
		      : hd ? AVCOL_PRI_BT709
			   : AVCOL_PRI_SMPTE170M;
	c.transfer = par->color_trc != AVCOL_TRC_UNSPECIFIED && par->color_trc != AVCOL_TRC_RESERVED ? par->color_trc
		     : hd                                                                            ? AVCOL_TRC_BT709
			  : AVCOL_TRC_SMPTE170M;
	c.range = jpeg_range || par->color_range == AVCOL_RANGE_JPEG ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
	return c;
}

bool make_to_rgba(video_input &in, const AVFrame *frame, std::string &error)
{
	bool full = in.colour.range == AVCOL_RANGE_JPEG;
	const AVPixelFormat format = without_jpeg_range(AVPixelFormat(frame->format), full);
	/* Exact rounding and full chroma: a flat patch comes back within a code value or two.
	 * SWS_ACCURATE_RND stays: without it swscale takes its unscaled YUV to RGB shortcut, which
	 * repeats chroma instead of interpolating it (dozens of code values at colour edges), and
	 * with that shortcut kept off, it changes neither a byte nor the time. */
	SwsContext *sws = make_sws_context(frame->width, frame->height, format, AV_PIX_FMT_RGBA,
					   SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP);
	if (!sws) {
		error = std::string("cannot convert ") + av_get_pix_fmt_name(AVPixelFormat(frame->format)) +
			" frames to RGBA";
		return false;
	}
	/* swscale assumes BT.601 at limited range unless told. */
	const int *coefficients = sws_getCoefficients(sws_matrix(in.colour.matrix));
	sws_setColorspaceDetails(sws, coefficients, full, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
	in.to_rgba.reset(sws);
	return true;
}

} // namespace

bool borrow_rgba(AVFrame *frame, const uint8_t *rgba, size_t size)
{
	frame->buf[0] = av_buffer_create(
		const_cast<uint8_t *>(rgba), size, [](void *, uint8_t *) {}, nullptr, 0);
	frame->data[0] = const_cast<uint8_t *>(rgba);
	frame->linesize[0] = frame->width * 4;
	return frame->buf[0] != nullptr;
}

bool has_video_extension(const std::string &path)
{
	static const char *extensions[] = {".mp4",  ".m4v", ".mov",  ".mkv", ".webm", ".avi",  ".mts",
					   ".m2ts", ".ts",  ".h264", ".264", ".hevc", ".h265", ".265"};
	std::string ext = std::filesystem::path(path).extension().string();
	std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
	return std::any_of(std::begin(extensions), std::end(extensions), [&](const char *e) { return ext == e; });
}

std::string damage_refusal(const std::string &damage)
{
	return "the input is damaged or truncated: " + damage + " (give --allow-damaged to convert what it holds)";
}

namespace {

std::string rate_text(AVRational rate)
{
	char text[32];
	snprintf(text, sizeof(text), "%.6g", av_q2d(rate));
	return text;
}

/* Records damage; whether reading may go on past it. */
bool damaged(video_input &in, const std::string &what, std::string &error)
{
	if (in.damage.empty())
		in.damage = what;
	if (in.options.allow_damaged)
		return true;
	error = damage_refusal(what);
	return false;
}

/* The times and count of what was read, and the demuxer's complaints about it. */
bool note_packet(video_input &in, const AVPacket *packet, std::string &error)
{
	if (const std::string e = take_demuxer_error();
	    !e.empty() && !damaged(in, "the demuxer reports \"" + e + "\"", error))
		return false;
	if (packet->flags & AV_PKT_FLAG_CORRUPT) {
		const std::string what = "a packet of stream " + std::to_string(packet->stream_index) + " is cut short";
		if (!damaged(in, what, error))
			return false;
	}
	const AVStream *st = in.format->streams[packet->stream_index];
	if (packet->stream_index == in.stream)
		in.video_packets++;
	const int64_t time = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
	if (time == AV_NOPTS_VALUE)
		return true;
	const int64_t end = av_rescale_q(time + std::max<int64_t>(packet->duration, 0), st->time_base, AV_TIME_BASE_Q);
	if (packet->stream_index == in.stream)
		in.video_end = in.video_end == AV_NOPTS_VALUE ? end : std::max(in.video_end, end);
	in.any_end = in.any_end == AV_NOPTS_VALUE ? end : std::max(in.any_end, end);
	return true;
}

/* At the end of reading: whether the file held all that it declares. A container that keeps an
 * index of every frame (MP4, MOV, AVI) lists more than were read when the file is cut short, and
 * one that declares its duration in its header (those, Matroska) ends early. A small shortfall
 * is the last packet's unknown duration. Streams whose length is only estimated (transport
 * streams, elementary streams) cannot tell. */
bool check_whole(video_input &in, std::string &error)
{
	if (const std::string e = take_demuxer_error();
	    !e.empty() && !damaged(in, "the demuxer reports \"" + e + "\"", error))
		return false;
	const AVIOContext *pb = in.format->pb;
	if (pb && pb->error < 0 && pb->error != AVERROR_EOF &&
	    !damaged(in, "reading it failed with \"" + av_error_text(pb->error) + "\"", error))
		return false;
	const AVStream *st = in.format->streams[in.stream];
	if (const int listed = avformat_index_get_entries_count(st);
	    !in.seeked && std::string(in.format->iformat->name).find("mov") != std::string::npos &&
	    listed > in.video_packets) {
		const std::string what = "its index lists " + std::to_string(listed) +
					 " video frames and the file holds " + std::to_string(in.video_packets);
		if (!damaged(in, what, error))
			return false;
	}
	/* AVI declares its frame count in its header, and shortens its duration to what a cut file
	 * holds. Its muxers count a frame more or less at times. */
	if (const std::string name = in.format->iformat->name;
	    !in.seeked && name == "avi" && st->nb_frames > in.video_packets + 1 + st->nb_frames / 100) {
		const std::string what = "it declares " + std::to_string(st->nb_frames) + " video frames and holds " +
					 std::to_string(in.video_packets);
		if (!damaged(in, what, error))
			return false;
	}
	if (in.format->duration_estimation_method != AVFMT_DURATION_FROM_STREAM)
		return true;
	/* The latest end any stream read declares (a demuxer gives a stream without a length of its
	 * own the file's), else the file's. */
	int64_t declared = AV_NOPTS_VALUE;
	for (unsigned i = 0; i < in.format->nb_streams; i++) {
		const AVStream *s = in.format->streams[i];
		if (s->discard == AVDISCARD_ALL || s->duration == AV_NOPTS_VALUE || s->duration <= 0)
			continue;
		const int64_t start = s->start_time != AV_NOPTS_VALUE ? s->start_time : 0;
		declared = std::max(declared, av_rescale_q(start + s->duration, s->time_base, AV_TIME_BASE_Q));
	}
	if (declared == AV_NOPTS_VALUE && in.format->duration != AV_NOPTS_VALUE && in.format->duration > 0)
		declared = in.format->duration + in.start_time;
	const int64_t held = in.any_end;
	const int64_t frame = in.frame_rate.num > 0 ? av_rescale_q(1, av_inv_q(in.frame_rate), AV_TIME_BASE_Q) : 0;
	const int64_t slack = std::max<int64_t>(AV_TIME_BASE / 2, 2 * frame);
	if (held != AV_NOPTS_VALUE && held < declared - slack) {
		const std::string what = "it declares " + seconds_text(declared - in.start_time, AV_TIME_BASE_Q, 3) +
					 " and ends at " + seconds_text(held - in.start_time, AV_TIME_BASE_Q, 3);
		if (!damaged(in, what, error))
			return false;
	}
	return true;
}

/* The frame's time as ffmpeg presents it, counted from the file's start, after the time before. */
int64_t frame_time(video_input &in, const AVFrame *frame)
{
	int64_t pts;
	if (in.untimed) {
		pts = in.last_pts == AV_NOPTS_VALUE ? 0 : in.last_pts + 1;
	} else {
		pts = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
		if (pts != AV_NOPTS_VALUE) {
			pts -= in.start_pts;
		} else {
			const int64_t step =
				frame->pkt_duration > 0 ? frame->pkt_duration
				: in.frame_rate.num > 0
					? std::max<int64_t>(1, av_rescale_q(1, av_inv_q(in.frame_rate), in.time_base))
					: 1;
			pts = in.last_pts == AV_NOPTS_VALUE ? 0 : in.last_pts + step;
		}
		/* Players show such frames one after the other; an encoder and MP4 take only increasing
		 * times, so the frame moves on by one tick, as ffmpeg's muxing moves it. */
		if (in.last_pts != AV_NOPTS_VALUE && pts <= in.last_pts) {
			pts = in.last_pts + 1;
			in.frames_moved++;
		}
	}
	in.last_pts = pts;
	return pts;
}

/* Whether frames of the format can be put side by side by copying each plane's rows: planar or
 * packed bytes, whole chroma samples across a track's width. */
bool composable(AVPixelFormat format, int width)
{
	const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(format);
	if (!d || (d->flags & (AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL)) ||
	    width % (1 << d->log2_chroma_w))
		return false;
	for (int p = 0; p < av_pix_fmt_count_planes(format); p++)
		if (av_image_get_linesize(format, 2 * width, p) != 2 * av_image_get_linesize(format, width, p))
			return false;
	return true;
}

/* The two tracks' frames side by side into pair, with the left one's properties (time, colour). */
bool compose_lenses(const AVFrame *left, const AVFrame *right, AVFrame *pair, std::string &error)
{
	const auto format = AVPixelFormat(left->format);
	if (right->format != left->format || right->width != left->width || right->height != left->height) {
		error = "the two lens tracks' frames differ (" + std::to_string(left->width) + " x " +
			std::to_string(left->height) + " " + av_get_pix_fmt_name(format) + " and " +
			std::to_string(right->width) + " x " + std::to_string(right->height) + " " +
			av_get_pix_fmt_name(AVPixelFormat(right->format)) + ")";
		return false;
	}
	if (!composable(format, left->width)) {
		error = std::string("the two lens tracks' frames (") + av_get_pix_fmt_name(format) + ", " +
			std::to_string(left->width) + " pixels wide) cannot be put side by side";
		return false;
	}
	av_frame_unref(pair);
	pair->format = left->format;
	pair->width = 2 * left->width;
	pair->height = left->height;
	if (av_frame_get_buffer(pair, 0) < 0 || av_frame_copy_props(pair, left) < 0) {
		error = "out of memory";
		return false;
	}
	const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(format);
	for (int p = 0; p < av_pix_fmt_count_planes(format); p++) {
		const int bytes = av_image_get_linesize(format, left->width, p);
		const bool chroma = (p == 1 || p == 2) && !(d->flags & AV_PIX_FMT_FLAG_RGB);
		const int rows = chroma ? AV_CEIL_RSHIFT(left->height, d->log2_chroma_h) : left->height;
		av_image_copy_plane(pair->data[p], pair->linesize[p], left->data[p], left->linesize[p], bytes, rows);
		av_image_copy_plane(pair->data[p] + bytes, pair->linesize[p], right->data[p], right->linesize[p], bytes,
				    rows);
	}
	return true;
}

/* The main video stream, or the camera's two lens tracks (see video-streams.h), among the
 * streams this FFmpeg decodes at a size the converter takes. */
void choose_video_streams(video_input &in, const std::string &path, const AVCodec *&codec)
{
	const video_streams v = find_video_streams(in.format.get(), in.stream, [](const AVStream *s) {
		return uint32_t(s->codecpar->width) <= max_picture_side &&
		       uint32_t(s->codecpar->height) <= max_picture_side && avcodec_find_decoder(s->codecpar->codec_id);
	});
	if (v.main < 0)
		return;
	in.stream = v.main;
	in.lens_stream = v.lens;
	const AVCodecParameters *m = in.format->streams[in.stream]->codecpar;
	codec = avcodec_find_decoder(m->codec_id);
	if (in.lens_stream < 0)
		return;
	in.notices.push_back(
		path + " stores each lens in a video track of its own (streams " + std::to_string(in.stream) + " and " +
		std::to_string(in.lens_stream) + ", " + std::to_string(m->width) + " x " + std::to_string(m->height) +
		" each): they are read side by side as one dual-fisheye frame, stream " + std::to_string(in.stream) +
		" the left half (--lenses-swapped true if it holds the right lens)");
}

/* Opens a decoder for stream st into decoder, as options ask. */
int open_decoder(codec_context_ptr &decoder, const AVStream *st, const AVCodec *codec,
		 const video_read_options &options, const std::string &path, std::string &error)
{
	decoder.reset(avcodec_alloc_context3(codec));
	if (!decoder || avcodec_parameters_to_context(decoder.get(), st->codecpar) < 0) {
		error = "out of memory opening the decoder for " + path;
		return exit_failed;
	}
	decoder->thread_count = 0;
	decoder->pkt_timebase = st->time_base;
	if (options.skip_loop_filter_above &&
	    uint32_t(std::max(st->codecpar->height, 0)) > options.skip_loop_filter_above)
		decoder->skip_loop_filter = AVDISCARD_ALL;
	if (const int r = avcodec_open2(decoder.get(), codec, nullptr); r < 0) {
		error = "cannot open the " + std::string(codec->name) + " decoder for " + path + ": " +
			av_error_text(r);
		return exit_input;
	}
	return exit_ok;
}

/* The next packet of the file into in.packet, the first track's held back ones first (noted
 * when they were read). */
int next_packet(video_input &in, bool &held)
{
	held = !in.stream_packets.empty();
	if (!held)
		return av_read_frame(in.format.get(), in.packet.get());
	av_packet_move_ref(in.packet.get(), in.stream_packets.front().get());
	in.stream_packets.pop_front();
	return 0;
}

/* Sends a packet (null: the end) to the second lens track's decoder and keeps the frames it
 * gives. */
bool decode_lens_packet(video_input &in, const AVPacket *packet, std::string &error)
{
	const int sent = avcodec_send_packet(in.lens_decoder.get(), packet);
	if (sent < 0 && sent != AVERROR_EOF &&
	    !damaged(in, "the second lens track's decoder reports \"" + av_error_text(sent) + "\"", error))
		return false;
	for (;;) {
		frame_ptr f(av_frame_alloc());
		if (!f) {
			error = "out of memory";
			return false;
		}
		const int got = avcodec_receive_frame(in.lens_decoder.get(), f.get());
		if (got == AVERROR(EAGAIN) || got == AVERROR_EOF)
			return true;
		if (got < 0) {
			if (!damaged(in, "the second lens track's decoder reports \"" + av_error_text(got) + "\"",
				     error))
				return false;
			continue;
		}
		in.lens_frames.push_back(std::move(f));
	}
}

/* Keeps a packet's data for later. */
bool hold_packet(std::deque<packet_ptr> &queue, AVPacket *packet, std::string &error)
{
	packet_ptr held(av_packet_alloc());
	if (!held || av_packet_ref(held.get(), packet) < 0) {
		error = "out of memory";
		return false;
	}
	queue.push_back(std::move(held));
	return true;
}

/* Whether the second lens track's frame lies before the first track's frame, by more than half
 * a frame: a frame of the key frame's group the second track was sought to and the first not. */
bool lens_frame_before(const video_input &in, const AVFrame *frame, const AVFrame *lens)
{
	const int64_t t = frame->best_effort_timestamp, l = lens->best_effort_timestamp;
	if (in.untimed || t == AV_NOPTS_VALUE || l == AV_NOPTS_VALUE || in.frame_rate.num <= 0)
		return false;
	const AVRational us{1, 1000000};
	const int64_t half = av_rescale_q(1, av_inv_q(in.frame_rate), us) / 2;
	return av_rescale_q(l, in.format->streams[in.lens_stream]->time_base, us) <
	       av_rescale_q(t, in.format->streams[in.stream]->time_base, us) - half;
}

/* Reads on until the second lens track has a frame for the first's: 1, or 0 when it has ended,
 * -1 with the reason. The first track's packets read meanwhile are held back for its decoder. */
int wait_for_lens_frame(video_input &in, const std::function<bool(AVPacket *)> &other_packet, std::string &error)
{
	while (in.lens_frames.empty()) {
		if (!in.lens_packets.empty()) {
			const packet_ptr p = std::move(in.lens_packets.front());
			in.lens_packets.pop_front();
			if (!decode_lens_packet(in, p.get(), error))
				return -1;
			continue;
		}
		if (in.lens_draining)
			return 0;
		const int r = av_read_frame(in.format.get(), in.packet.get());
		if (r == AVERROR(EAGAIN))
			continue;
		if (r < 0) {
			in.lens_draining = true;
			if (!decode_lens_packet(in, nullptr, error))
				return -1;
			continue;
		}
		if (!note_packet(in, in.packet.get(), error)) {
			av_packet_unref(in.packet.get());
			return -1;
		}
		const int index = in.packet->stream_index;
		bool ok = true;
		if (index == in.lens_stream) {
			ok = decode_lens_packet(in, in.packet.get(), error);
		} else if (index == in.stream) {
			ok = hold_packet(in.stream_packets, in.packet.get(), error);
		} else if (!other_packet(in.packet.get())) {
			ok = false;
			error = "copying a packet of stream " + std::to_string(index) + " failed";
		}
		av_packet_unref(in.packet.get());
		if (!ok)
			return -1;
	}
	return 1;
}

/* From the header first: a small file can declare frames whose decoding alone would take
 * gigabytes. A cover picture is no frame of the video, and another video stream may fit. */
int refuse_declared_size(const video_input &in, const std::string &path, std::string &error)
{
	const AVCodecParameters *oversized = nullptr;
	bool fitting = false;
	for (unsigned i = 0; i < in.format->nb_streams; i++) {
		const AVStream *s = in.format->streams[i];
		const AVCodecParameters *par = s->codecpar;
		if (par->codec_type != AVMEDIA_TYPE_VIDEO || (s->disposition & AV_DISPOSITION_ATTACHED_PIC))
			continue;
		if (uint32_t(par->width) > max_picture_side || uint32_t(par->height) > max_picture_side)
			oversized = par;
		else
			fitting = true;
	}
	if (oversized && !fitting) {
		error = path + ": its video is " + std::to_string(oversized->width) + " x " +
			std::to_string(oversized->height) + " pixels: the largest frame lensfold-convert takes is " +
			std::to_string(max_picture_side) + " pixels on a side";
		return exit_input;
	}
	return exit_ok;
}

/* The refusal of a video stream that no decoder here takes, naming its codec or its tag. */
std::string undecodable_refusal(const video_input &in, const std::string &path)
{
	const AVStream *s = in.stream >= 0 ? in.format->streams[in.stream] : nullptr;
	const AVCodecParameters *par = s ? s->codecpar : nullptr;
	for (unsigned i = 0; !par && i < in.format->nb_streams; i++) {
		if (in.format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
			par = in.format->streams[i]->codecpar;
	}
	char tag[AV_FOURCC_MAX_STRING_SIZE] = "none";
	if (par)
		av_fourcc_make_string(tag, par->codec_tag);
	const std::string name = par && par->codec_id != AV_CODEC_ID_NONE ? avcodec_get_name(par->codec_id)
									  : std::string("unknown, tagged ") + tag;
	return path + ": its video codec (" + name + ") is not one FFmpeg here decodes";
}

/* Keeps the demuxer from spending time on streams that are neither copied nor decoded. */
void discard_unused_streams(video_input &in)
{
	for (unsigned i = 0; i < in.format->nb_streams; i++) {
		const AVMediaType type = in.format->streams[i]->codecpar->codec_type;
		if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO && type != AVMEDIA_TYPE_SUBTITLE)
			in.format->streams[i]->discard = AVDISCARD_ALL;
		else if (type == AVMEDIA_TYPE_VIDEO && int(i) != in.stream && int(i) != in.lens_stream)
			in.format->streams[i]->discard = AVDISCARD_ALL;
	}
}

/* The frame the chosen stream (and a second lens track beside it) makes, within the largest. */
int refuse_frame_size(const AVCodecParameters *par, int tracks, const std::string &path, std::string &error)
{
	if (par->width <= 0 || par->height <= 0) {
		error = path + ": its video stream declares no frame size";
		return exit_input;
	}
	if (uint32_t(par->width) * tracks > max_picture_side || uint32_t(par->height) > max_picture_side) {
		error = path + ": its video is " + std::to_string(par->width * tracks) + " x " +
			std::to_string(par->height) + " pixels" +
			(tracks == 2 ? " (its two lens tracks side by side)" : "") +
			": the largest frame lensfold-convert takes is " + std::to_string(max_picture_side) +
			" pixels on a side";
		return exit_input;
	}
	return exit_ok;
}

/* Timing as ffmpeg plays the file: from the file's start; an elementary stream, which has no
 * timestamps, at its frame rate or the one given. */
int choose_timing(video_input &in, AVStream *st, const video_read_options &options, const std::string &path,
		  std::string &error)
{
	in.frame_rate = av_guess_frame_rate(in.format.get(), st, nullptr);
	in.untimed = (in.format->iformat->flags & AVFMT_NOTIMESTAMPS) || st->start_time == AV_NOPTS_VALUE;
	if (options.fps.num > 0 && !in.untimed) {
		error = "--fps times the frames of a stream without timestamps (a raw .h264 or .hevc file); " + path +
			" has timestamps of its own";
		return exit_usage;
	}
	if (in.untimed) {
		const bool given = options.fps.num > 0;
		if (given)
			in.frame_rate = options.fps;
		if (in.frame_rate.num <= 0 || in.frame_rate.den <= 0)
			in.frame_rate = AVRational{25, 1};
		in.time_base = av_inv_q(in.frame_rate);
		in.notices.push_back(path + " has no timestamps: its frames are timed at " + rate_text(in.frame_rate) +
				     " frames/s" +
				     (given ? ", as --fps gives" : ", its stream's rate (--fps N gives another)"));
	} else {
		in.time_base = st->time_base;
		in.start_time = in.format->start_time != AV_NOPTS_VALUE ? in.format->start_time : 0;
		in.start_pts = av_rescale_q(in.start_time, AV_TIME_BASE_Q, st->time_base);
	}
	return exit_ok;
}

/* The decoders of the chosen stream and of a second lens track. */
int open_decoders(video_input &in, const AVStream *st, const AVCodec *codec, const std::string &path,
		  std::string &error)
{
	if (const int status = open_decoder(in.decoder, st, codec, in.options, path, error); status != exit_ok)
		return status;
	if (in.lens_stream >= 0) {
		const AVStream *second = in.format->streams[in.lens_stream];
		if (const int status = open_decoder(in.lens_decoder, second,
						    avcodec_find_decoder(second->codecpar->codec_id), in.options, path,
						    error);
		    status != exit_ok)
			return status;
	}
	return exit_ok;
}

/* What the frames are: their size, colour, depth and scan, with notices of what is not kept, and
 * how many there should be. */
void describe_frames(video_input &in, const AVStream *st, int tracks)
{
	const AVCodecParameters *par = st->codecpar;
	in.width = uint32_t(par->width) * uint32_t(tracks);
	in.height = uint32_t(par->height);
	bool jpeg_range = false;
	without_jpeg_range(AVPixelFormat(par->format), jpeg_range);
	in.colour = resolve_colour(par, jpeg_range);
	const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(AVPixelFormat(par->format));
	in.bit_depth = desc ? desc->comp[0].depth : 8;
	in.pixel_format = AVPixelFormat(par->format);
	if (desc && (desc->flags & AV_PIX_FMT_FLAG_ALPHA))
		in.notices.push_back("the video's alpha channel is not kept: its frames are converted as they look "
				     "over black");
	if (par->field_order != AV_FIELD_PROGRESSIVE && par->field_order != AV_FIELD_UNKNOWN) {
		in.interlaced = true;
		in.notices.push_back(interlace_notice());
	}
	in.expected_frames = st->nb_frames;
	if (in.expected_frames <= 0 && in.frame_rate.num > 0) {
		const double seconds = st->duration != AV_NOPTS_VALUE ? st->duration * av_q2d(st->time_base)
				       : in.format->duration != AV_NOPTS_VALUE
					       ? in.format->duration / double(AV_TIME_BASE)
					       : 0;
		in.expected_frames = int64_t(seconds * av_q2d(in.frame_rate) + 0.5);
	}
}

/* Reads the next packet and hands it on: to the decoder, to the second lens track's queue or to
 * other_packet; where the file ends (or cannot be read on) the decoder is sent its end. False
 * with the reason. */
bool feed_decoder(video_input &in, int &failures, const std::function<bool(AVPacket *)> &other_packet,
		  std::string &error)
{
	bool held = false;
	const int r = next_packet(in, held);
	if (r == AVERROR(EAGAIN) && ++failures <= 100)
		return true;
	if (r < 0) {
		/* Where the file cannot be read on, ffmpeg ends it; what it holds up to there is
		 * still played. */
		if (r != AVERROR_EOF) {
			const std::string where =
				in.any_end != AV_NOPTS_VALUE
					? " at " + seconds_text(in.any_end - in.start_time, AV_TIME_BASE_Q, 3)
					: "";
			if (!damaged(in, "reading it stopped" + where + " with \"" + av_error_text(r) + "\"", error))
				return false;
		}
		in.draining = true;
		avcodec_send_packet(in.decoder.get(), nullptr);
		return true;
	}
	if (!held && !note_packet(in, in.packet.get(), error)) {
		av_packet_unref(in.packet.get());
		return false;
	}
	if (in.packet->stream_index == in.lens_stream) {
		const bool ok = hold_packet(in.lens_packets, in.packet.get(), error);
		av_packet_unref(in.packet.get());
		return ok;
	}
	if (const int index = in.packet->stream_index; index != in.stream) {
		const bool ok = other_packet(in.packet.get());
		av_packet_unref(in.packet.get());
		if (!ok)
			error = "copying a packet of stream " + std::to_string(index) + " failed";
		return ok;
	}
	const int sent = avcodec_send_packet(in.decoder.get(), in.packet.get());
	av_packet_unref(in.packet.get());
	return sent >= 0 || sent == AVERROR(EAGAIN) ||
	       damaged(in, "the video decoder reports \"" + av_error_text(sent) + "\"", error);
}

/* The decoder's next frame into in.frame: 1, or 0 at the end of the video, -1 with the reason. */
int decode_next_frame(video_input &in, const std::function<bool(AVPacket *)> &other_packet, std::string &error)
{
	for (int failures = 0;;) {
		const int got = avcodec_receive_frame(in.decoder.get(), in.frame.get());
		if (got == 0)
			return 1;
		if (got == AVERROR_EOF || (got == AVERROR(EAGAIN) && in.draining))
			return check_whole(in, error) ? 0 : -1;
		if (got != AVERROR(EAGAIN)) {
			if (!damaged(in, "the video decoder reports \"" + av_error_text(got) + "\"", error))
				return -1;
			if (++failures > 100) {
				error = "the video decoder keeps failing: " + av_error_text(got);
				return -1;
			}
			continue;
		}
		if (!feed_decoder(in, failures, other_packet, error))
			return -1;
	}
}

/* Whether the decoded frame is one of the video's: decoded without errors (or damage allowed), of
 * the first frame's size and pixel layout. The frame is let go when not. */
bool check_frame(video_input &in, std::string &error)
{
	if (in.frame->decode_error_flags || (in.frame->flags & AV_FRAME_FLAG_CORRUPT)) {
		if (!damaged(in, "frame " + std::to_string(in.frames_read + 1) + " decoded with errors", error)) {
			av_frame_unref(in.frame.get());
			return false;
		}
	}
	const uint32_t track_width = in.lens_stream >= 0 ? in.width / 2 : in.width;
	if (uint32_t(in.frame->width) != track_width || uint32_t(in.frame->height) != in.height) {
		error = "the frame size changes within the video (" + std::to_string(track_width) + " x " +
			std::to_string(in.height) + " to " + std::to_string(in.frame->width) + " x " +
			std::to_string(in.frame->height) + ")";
		av_frame_unref(in.frame.get());
		return false;
	}
	/* Frames of another layout than the first's (concatenated streams of other bit depths or
	 * chroma) would be read as the first ones and come out as garbage. A yuvj twin is the same
	 * layout. The header's format can be a later frame's, which probing decoded. */
	bool full = false;
	const AVPixelFormat format = AVPixelFormat(in.frame->format);
	if (in.frame_format == AV_PIX_FMT_NONE)
		in.frame_format = format;
	if (without_jpeg_range(format, full) != without_jpeg_range(in.frame_format, full)) {
		const char *from = av_get_pix_fmt_name(in.frame_format), *to = av_get_pix_fmt_name(format);
		error = "frame " + std::to_string(in.frames_read + 1) + " changes the pixel format within the video (" +
			(from ? from : "unknown") + " to " + (to ? to : "unknown") + ")";
		av_frame_unref(in.frame.get());
		return false;
	}
	return true;
}

/* The second track's frame of the same place in the video, composed beside the first's in
 * in.frame: the tracks run in step, but a seek can leave the second at an earlier key frame than
 * the first, whose frames before it are passed over. A first track's frame left without one ends
 * the video, as the shorter track does. 1, 0 at the end, -1 with the reason. */
int pair_lens_frames(video_input &in, const std::function<bool(AVPacket *)> &other_packet, std::string &error)
{
	int paired = 0;
	while ((paired = wait_for_lens_frame(in, other_packet, error)) > 0 &&
	       lens_frame_before(in, in.frame.get(), in.lens_frames.front().get()))
		in.lens_frames.pop_front();
	if (paired <= 0) {
		av_frame_unref(in.frame.get());
		return paired < 0 ? -1 : (check_whole(in, error) ? 0 : -1);
	}
	frame_ptr pair(av_frame_alloc());
	const bool composed = pair && compose_lenses(in.frame.get(), in.lens_frames.front().get(), pair.get(), error);
	in.lens_frames.pop_front();
	av_frame_unref(in.frame.get());
	if (!composed) {
		if (!pair)
			error = "out of memory";
		return -1;
	}
	av_frame_move_ref(in.frame.get(), pair.get());
	return 1;
}

/* The decoded frame as out's RGBA rows, with its time. */
bool convert_to_rgba(video_input &in, video_frame &out, std::string &error)
{
	if (!in.to_rgba && !make_to_rgba(in, in.frame.get(), error)) {
		av_frame_unref(in.frame.get());
		return false;
	}
	out.rgba.resize(size_t(in.width) * in.height * 4);
	av_frame_unref(in.rgba.get());
	in.rgba->format = AV_PIX_FMT_RGBA;
	in.rgba->width = int(in.width);
	in.rgba->height = int(in.height);
	const int scaled = borrow_rgba(in.rgba.get(), out.rgba.data(), out.rgba.size())
				   ? sws_scale_frame(in.to_rgba.get(), in.rgba.get(), in.frame.get())
				   : AVERROR(ENOMEM);
	av_frame_unref(in.rgba.get());
	out.pts = frame_time(in, in.frame.get());
	out.duration = in.untimed ? 1 : in.frame->pkt_duration;
	av_frame_unref(in.frame.get());
	if (scaled < 0) {
		error = "converting a frame to RGBA failed: " + av_error_text(scaled);
		return false;
	}
	return true;
}

} // namespace

int open_video_input(video_input &in, const std::string &path, const video_read_options &options, std::string &error)
{
	in.options = options;
	/* Only files: a name must never reach another of FFmpeg's protocols. */
	const std::string url = "file:" + path;
	if (const int r = open_input_format(in.format, url.c_str()); r < 0) {
		error = "cannot read " + path + " as a video: " + av_error_text(r);
		return exit_input;
	}
	if (const int status = refuse_declared_size(in, path, error); status != exit_ok)
		return status;
	if (const int r = avformat_find_stream_info(in.format.get(), nullptr); r < 0) {
		error = "cannot read " + path + " as a video: " + av_error_text(r);
		return exit_input;
	}
	const AVCodec *codec = nullptr;
	in.stream = av_find_best_stream(in.format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
	if (in.stream == AVERROR_STREAM_NOT_FOUND) {
		error = path + " holds no video stream";
		return exit_input;
	}
	if (in.stream < 0 || !codec) {
		error = undecodable_refusal(in, path);
		return exit_input;
	}
	choose_video_streams(in, path, codec);
	AVStream *st = in.format->streams[in.stream];
	discard_unused_streams(in);
	const int tracks = in.lens_stream >= 0 ? 2 : 1;
	if (const int status = refuse_frame_size(st->codecpar, tracks, path, error); status != exit_ok)
		return status;
	if (const int status = choose_timing(in, st, options, path, error); status != exit_ok)
		return status;
	if (const int status = open_decoders(in, st, codec, path, error); status != exit_ok)
		return status;
	describe_frames(in, st, tracks);
	in.frame.reset(av_frame_alloc());
	in.rgba.reset(av_frame_alloc());
	in.packet.reset(av_packet_alloc());
	if (!in.frame || !in.rgba || !in.packet) {
		error = "out of memory";
		return exit_failed;
	}
	watch_demuxer(in.format.get());
	return exit_ok;
}

std::string interlace_notice()
{
	return "the video is interlaced: its frames are converted whole, both fields together, into progressive "
	       "output (deinterlace it first for clean motion)";
}

int read_video_frame(video_input &in, video_frame &out, const std::function<bool(AVPacket *)> &other_packet,
		     std::string &error)
{
	if (const int got = decode_next_frame(in, other_packet, error); got <= 0)
		return got;
	if (!check_frame(in, error))
		return -1;
	if (in.lens_stream >= 0) {
		if (const int paired = pair_lens_frames(in, other_packet, error); paired <= 0)
			return paired;
	}
	if (in.frame->interlaced_frame)
		in.interlaced = true;
	if (in.keep_yuv && out.yuv) {
		out.pts = frame_time(in, in.frame.get());
		out.duration = in.untimed ? 1 : in.frame->pkt_duration;
		av_frame_unref(out.yuv);
		av_frame_move_ref(out.yuv, in.frame.get());
	} else if (!convert_to_rgba(in, out, error)) {
		return -1;
	}
	in.frames_read++;
	return 1;
}

void flush_video_decoders(video_input &in)
{
	avcodec_flush_buffers(in.decoder.get());
	if (in.lens_decoder)
		avcodec_flush_buffers(in.lens_decoder.get());
	in.lens_frames.clear();
	in.stream_packets.clear();
	in.lens_packets.clear();
	in.lens_draining = false;
	in.draining = false;
}

void close_video_input(video_input &in)
{
	watch_demuxer(nullptr);
	in = {};
}
