/*
 * Turns a video file into a run of RGBA frames, with packets of the file's other streams handed to
 * a callback on the way. Opening settles the stream's size, colour and expected length and starts
 * the decoder. Reading then pulls one frame per call, feeding the decoder from the demuxer as it
 * runs dry. The swscale context is made from the first decoded frame and kept in video_input with
 * the reused frames and packet. A failed open leaves what it made in that struct, so
 * close_video_input is due after failure as after success.
 */
#include "video-input.h"
#include "options.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <filesystem>
#include <thread>

namespace {

/* The yuvj formats are their plain twins at full range; swscale is told the range itself. */
AVPixelFormat without_jpeg_range(AVPixelFormat f, bool &full)
{
	// full is set for the yuvj formats and otherwise left as it came, so a range found elsewhere
	// survives the call.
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
	// A tag counts only when it is neither unspecified nor reserved, and each of the three is
	// resolved by itself. Untagged 1280 x 720 gives BT.709; untagged 720 x 576 gives SMPTE 170M,
	// since 576 lines are not yet above the limit.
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
	// Full range needs a yuvj format or an explicit tag; an unspecified range counts as limited.
	c.range = jpeg_range || par->color_range == AVCOL_RANGE_JPEG ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
	return c;
}

bool make_to_rgba(video_input &in, const AVFrame *frame, std::string &error)
{
	// Starts from the stream's resolved range; the frame's own format can still turn it to full.
	bool full = in.colour.range == AVCOL_RANGE_JPEG;
	const AVPixelFormat format = without_jpeg_range(AVPixelFormat(frame->format), full);
	SwsContext *sws = sws_alloc_context();
	av_opt_set_int(sws, "srcw", frame->width, 0);
	av_opt_set_int(sws, "srch", frame->height, 0);
	av_opt_set_int(sws, "src_format", format, 0);
	av_opt_set_int(sws, "dstw", frame->width, 0);
	av_opt_set_int(sws, "dsth", frame->height, 0);
	av_opt_set_int(sws, "dst_format", AV_PIX_FMT_RGBA, 0);
	/* Exact rounding and full chroma: a flat patch comes back within a code value or two.
	 * SWS_ACCURATE_RND stays: without it swscale takes its unscaled YUV to RGB shortcut, which
	 * repeats chroma instead of interpolating it (dozens of code values at colour edges), and
	 * with that shortcut kept off, it changes neither a byte nor the time. */
	av_opt_set_int(sws, "sws_flags", SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP, 0);
	// One thread per core, held between 1 and 8; hardware_concurrency may return 0 when it cannot
	// tell.
	av_opt_set_int(sws, "threads", std::clamp<int>(int(std::thread::hardware_concurrency()), 1, 8), 0);
	if (sws_init_context(sws, nullptr, nullptr) < 0) {
		sws_freeContext(sws);
		error = std::string("cannot convert ") + av_get_pix_fmt_name(AVPixelFormat(frame->format)) +
			" frames to RGBA";
		return false;
	}
	/* swscale assumes BT.601 at limited range unless told. */
	const int *coefficients = sws_getCoefficients(in.colour.matrix);
	// The target is full-range RGB (the 1 after its table). Brightness 0 and contrast and
	// saturation of 1 << 16, which is 1.0 in 16.16 fixed point, leave the picture unadjusted.
	sws_setColorspaceDetails(sws, coefficients, full, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
	// From here video_input owns the context, and close_video_input frees it.
	in.to_rgba = sws;
	return true;
}

} // namespace

bool borrow_rgba(AVFrame *frame, const uint8_t *rgba, size_t size)
{
	// The buffer's free callback does nothing, so unreferencing the frame leaves the rows alone;
	// they must outlive the frame's use. Having a buffer at all makes the frame count as reference
	// counted, without which FFmpeg would allocate or copy.
	frame->buf[0] = av_buffer_create(
		const_cast<uint8_t *>(rgba), size, [](void *, uint8_t *) {}, nullptr, 0);
	frame->data[0] = const_cast<uint8_t *>(rgba);
	// Rows are packed without padding, four bytes a pixel: 1920 pixels make 7680 bytes.
	frame->linesize[0] = frame->width * 4;
	return frame->buf[0] != nullptr;
}

bool has_video_extension(const std::string &path)
{
	static const char *extensions[] = {".mp4", ".m4v", ".mov", ".mkv", ".webm", ".avi", ".mts", ".m2ts", ".ts"};
	// Judged by the name's last extension in lower case, without opening the file: CLIP.MP4
	// passes, clip.mp4.part does not.
	std::string ext = std::filesystem::path(path).extension().string();
	std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
	return std::any_of(std::begin(extensions), std::end(extensions), [&](const char *e) { return ext == e; });
}

int open_video_input(video_input &in, const std::string &path, std::string &error)
{
	/* Only files: a name must never reach another of FFmpeg's protocols. */
	const std::string url = "file:" + path;
	if (const int r = avformat_open_input(&in.format, url.c_str(), nullptr, nullptr); r < 0) {
		error = "cannot read " + path + " as a video: " + av_error_text(r);
		return exit_input;
	}
	// Some containers say little in their header; this reads ahead in the streams to fill in the
	// size and pixel format used below.
	if (const int r = avformat_find_stream_info(in.format, nullptr); r < 0) {
		error = "cannot read " + path + " as a video: " + av_error_text(r);
		return exit_input;
	}
	const AVCodec *codec = nullptr;
	in.stream = av_find_best_stream(in.format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
	if (in.stream == AVERROR_STREAM_NOT_FOUND) {
		error = path + " holds no video stream";
		return exit_input;
	}
	if (in.stream < 0 || !codec) {
		// When a video stream exists but no decoder does, the index is an error code, so the first
		// video stream is looked up just to name its codec in the message.
		const AVStream *s = in.stream >= 0 ? in.format->streams[in.stream] : nullptr;
		const AVCodecParameters *par = s ? s->codecpar : nullptr;
		for (unsigned i = 0; !par && i < in.format->nb_streams; i++) {
			if (in.format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
				par = in.format->streams[i]->codecpar;
		}
		char tag[AV_FOURCC_MAX_STRING_SIZE] = "none";
		if (par)
			av_fourcc_make_string(tag, par->codec_tag);
		const std::string name = par && par->codec_id != AV_CODEC_ID_NONE
						 ? avcodec_get_name(par->codec_id)
						 : std::string("unknown, tagged ") + tag;
		error = path + ": its video codec (" + name + ") is not one FFmpeg here decodes";
		return exit_input;
	}
	AVStream *st = in.format->streams[in.stream];
	/* Keeps the demuxer from spending time on streams that are neither copied nor decoded. */
	for (unsigned i = 0; i < in.format->nb_streams; i++) {
		const AVMediaType type = in.format->streams[i]->codecpar->codec_type;
		if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO && type != AVMEDIA_TYPE_SUBTITLE)
			in.format->streams[i]->discard = AVDISCARD_ALL;
		else if (type == AVMEDIA_TYPE_VIDEO && int(i) != in.stream)
			in.format->streams[i]->discard = AVDISCARD_ALL;
	}
	in.decoder = avcodec_alloc_context3(codec);
	if (!in.decoder || avcodec_parameters_to_context(in.decoder, st->codecpar) < 0) {
		error = "out of memory opening the decoder for " + path;
		return exit_failed;
	}
	// 0 lets FFmpeg choose the thread count. Frame threads hold several frames back, which is why
	// reading has to drain the decoder at the end.
	in.decoder->thread_count = 0;
	in.decoder->pkt_timebase = st->time_base;
	if (const int r = avcodec_open2(in.decoder, codec, nullptr); r < 0) {
		error = "cannot open the " + std::string(codec->name) + " decoder for " + path + ": " +
			av_error_text(r);
		return exit_input;
	}
	const AVCodecParameters *par = st->codecpar;
	// The size is needed before a frame is decoded: buffers are sized by it and each frame is
	// compared with it.
	if (par->width <= 0 || par->height <= 0) {
		error = path + ": its video stream declares no frame size";
		return exit_input;
	}
	in.width = uint32_t(par->width);
	in.height = uint32_t(par->height);
	bool jpeg_range = false;
	// Called for the flag alone; the plain format is worked out again from the first frame.
	without_jpeg_range(AVPixelFormat(par->format), jpeg_range);
	in.colour = resolve_colour(par, jpeg_range);
	const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(AVPixelFormat(par->format));
	// The depth of the first component, 10 for yuv420p10; 8 is assumed when the pixel format is
	// unknown.
	in.bit_depth = desc ? desc->comp[0].depth : 8;
	in.time_base = st->time_base;
	in.frame_rate = av_guess_frame_rate(in.format, st, nullptr);
	in.declared_frames = st->nb_frames;
	in.expected_frames = st->nb_frames;
	if (in.expected_frames <= 0 && in.frame_rate.num > 0) {
		// Without a frame count the length is estimated, from the stream's duration before the
		// container's. With neither, the result stays 0, for unknown.
		const double seconds = st->duration != AV_NOPTS_VALUE ? st->duration * av_q2d(st->time_base)
				       : in.format->duration != AV_NOPTS_VALUE
					       ? in.format->duration / double(AV_TIME_BASE)
					       : 0;
		// Adding 0.5 rounds to the nearest frame: 10.01 s at 30000/1001 is about 300 frames, where
		// plain truncation could give 299.
		in.expected_frames = int64_t(seconds * av_q2d(in.frame_rate) + 0.5);
	}
	in.frame = av_frame_alloc();
	in.rgba = av_frame_alloc();
	in.packet = av_packet_alloc();
	if (!in.frame || !in.rgba || !in.packet) {
		error = "out of memory";
		return exit_failed;
	}
	return exit_ok;
}

int read_video_frame(video_input &in, video_frame &out, const std::function<bool(AVPacket *)> &other_packet,
		     std::string &error)
{
	for (;;) {
		// The decoder is asked first and fed only when it answers EAGAIN, as one packet may yield
		// no frame or several.
		const int got = avcodec_receive_frame(in.decoder, in.frame);
		if (got == 0)
			break;
		if (got == AVERROR_EOF)
			return 0;
		if (got != AVERROR(EAGAIN)) {
			error = "the input is damaged or truncated: the video decoder reports \"" + av_error_text(got) +
				"\"";
			return -1;
		}
		// A drained decoder has no more input to wait for; without this check the loop would go
		// back to reading a finished file.
		if (in.draining) {
			error = "the video decoder stopped early";
			return -1;
		}
		const int r = av_read_frame(in.format, in.packet);
		if (r == AVERROR_EOF) {
			in.draining = true;
			// A null packet starts the drain: the frames still held come out on the next rounds,
			// then AVERROR_EOF ends the video.
			avcodec_send_packet(in.decoder, nullptr);
			continue;
		}
		if (r < 0) {
			error = "the input is damaged or truncated: reading it failed with \"" + av_error_text(r) +
				"\"";
			return -1;
		}
		if (const int index = in.packet->stream_index; index != in.stream) {
			// The packet is lent for the call and unreferenced right after it, so a callback that
			// keeps it needs a reference of its own.
			const bool ok = other_packet(in.packet);
			av_packet_unref(in.packet);
			if (!ok) {
				error = "copying a packet of stream " + std::to_string(index) + " failed";
				return -1;
			}
			continue;
		}
		const int sent = avcodec_send_packet(in.decoder, in.packet);
		// The decoder holds its own reference to what it needs, so the packet can be reused for
		// the next read.
		av_packet_unref(in.packet);
		if (sent < 0 && sent != AVERROR(EAGAIN)) {
			error = "the input is damaged: the video decoder reports \"" + av_error_text(sent) + "\"";
			return -1;
		}
	}
	// A frame the decoder patched up is an error here, not a picture to pass on. The number is one
	// above the frames delivered so far, so the first frame is 1.
	if (in.frame->decode_error_flags || (in.frame->flags & AV_FRAME_FLAG_CORRUPT)) {
		error = "the input is damaged: frame " + std::to_string(in.frames_read + 1) + " decoded with errors";
		av_frame_unref(in.frame);
		return -1;
	}
	// The context and the caller's buffer both rest on the size found at opening.
	if (uint32_t(in.frame->width) != in.width || uint32_t(in.frame->height) != in.height) {
		error = "the frame size changes within the video (" + std::to_string(in.width) + " x " +
			std::to_string(in.height) + " to " + std::to_string(in.frame->width) + " x " +
			std::to_string(in.frame->height) + ")";
		av_frame_unref(in.frame);
		return -1;
	}
	if (!in.to_rgba && !make_to_rgba(in, in.frame, error)) {
		av_frame_unref(in.frame);
		return -1;
	}
	// Widened to size_t before multiplying, so that large frames do not overflow 32 bits. A caller
	// passing the same video_frame again reuses its memory.
	out.rgba.resize(size_t(in.width) * in.height * 4);
	av_frame_unref(in.rgba);
	in.rgba->format = AV_PIX_FMT_RGBA;
	in.rgba->width = int(in.width);
	in.rgba->height = int(in.height);
	// swscale writes straight into out.rgba, which must not be resized until in.rgba is
	// unreferenced below.
	const int scaled = borrow_rgba(in.rgba, out.rgba.data(), out.rgba.size())
				   ? sws_scale_frame(in.to_rgba, in.rgba, in.frame)
				   : AVERROR(ENOMEM);
	av_frame_unref(in.rgba);
	// The best-effort time also covers streams with missing or broken timestamps. Time and
	// duration are read before the unref, which resets them.
	out.pts = in.frame->best_effort_timestamp != AV_NOPTS_VALUE ? in.frame->best_effort_timestamp : in.frame->pts;
	out.duration = in.frame->pkt_duration;
	av_frame_unref(in.frame);
	// Checked only after both frames are released, so failure and success clean up alike.
	if (scaled < 0) {
		error = "converting a frame to RGBA failed: " + av_error_text(scaled);
		return -1;
	}
	in.frames_read++;
	return 1;
}

void close_video_input(video_input &in)
{
	// Works on a half-opened input too, as these calls accept null. The reset at the end clears
	// the pointers, so a second call finds nothing to free.
	sws_freeContext(in.to_rgba);
	av_frame_free(&in.frame);
	av_frame_free(&in.rgba);
	av_packet_free(&in.packet);
	avcodec_free_context(&in.decoder);
	avformat_close_input(&in.format);
	in = {};
}
