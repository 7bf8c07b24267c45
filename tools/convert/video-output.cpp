/*
 * Encodes RGBA frames to H.264 or HEVC and muxes them with packets copied from the input's other
 * streams. Opening sets up the encoder, the output streams, the header and the RGBA converter, in
 * that order, since each step needs the one before or must precede the header. Frames then pass
 * through swscale and the encoder to the muxer, while copied packets go to the muxer directly. The
 * calls share one muxer and one reused packet. finish_video_output completes the file;
 * close_video_output only releases things, and is due after a failure as well.
 */
#include "video-output.h"

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <filesystem>
#include <numeric>
#include <thread>

namespace {

int sws_matrix(AVColorSpace matrix)
{
	// Translates the stream's matrix into swscale's constants. Matrices not listed, SMPTE 170M
	// among them, use the BT.601 coefficients.
	switch (matrix) {
	case AVCOL_SPC_BT709:
		return SWS_CS_ITU709;
	case AVCOL_SPC_FCC:
		return SWS_CS_FCC;
	case AVCOL_SPC_SMPTE240M:
		return SWS_CS_SMPTE240M;
	case AVCOL_SPC_BT2020_NCL:
	case AVCOL_SPC_BT2020_CL:
		return SWS_CS_BT2020;
	default:
		return SWS_CS_ITU601;
	}
}

int send_to_muxer(video_output &out, AVPacket *packet, std::string &error)
{
	// The muxer takes over the packet's reference and leaves the packet blank, even on failure, so
	// the caller can reuse it. It may hold packets back to interleave the streams by decoding
	// time.
	const int r = av_interleaved_write_frame(out.format, packet);
	if (r < 0)
		error = "writing the output failed: " + av_error_text(r);
	return r;
}

/* Moves what the encoder has ready into the file. */
bool drain_encoder(video_output &out, std::string &error)
{
	for (;;) {
		const int r = avcodec_receive_packet(out.encoder, out.packet);
		// EAGAIN means the encoder wants more frames, EOF that a flush is complete; both end the
		// round as a success.
		if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
			return true;
		if (r < 0) {
			error = "the encoder failed: " + av_error_text(r);
			return false;
		}
		/* libx264 and libx265 keep no frame durations: the last frame's would be lost. */
		if (const auto it = out.durations.find(out.packet->pts); it != out.durations.end()) {
			// Looked up before the rescale below, while the packet's pts is still in the encoder's
			// time base and matches the key; the duration is then rescaled along with it.
			out.packet->duration = it->second;
			out.durations.erase(it);
		}
		out.packet->stream_index = out.video->index;
		// The muxer may have replaced the stream's time base when the header was written, so the
		// current one is read for each packet.
		av_packet_rescale_ts(out.packet, out.encoder->time_base, out.video->time_base);
		if (send_to_muxer(out, out.packet, error) < 0)
			return false;
	}
}

/* MP4 keeps where each track starts in the movie's time scale, a millisecond unless told: a
 * segment starting between two would be read back moved. The least common multiple of the
 * tracks' scales, as the muxer chooses them, keeps every start exact. */
void keep_exact_starts(AVFormatContext *format)
{
	// Video at 1/30000 with 48000 Hz audio gives a scale of 240000, in which a tick of either
	// track is a whole number.
	int64_t scale = 1;
	for (unsigned i = 0; i < format->nb_streams && scale > 0; i++) {
		const AVStream *st = format->streams[i];
		int64_t track = st->time_base.den;
		if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
			// A coarse video scale is doubled until it reaches 10000: 600 becomes 1200, 2400,
			// 4800, 9600 and then 19200.
			while (track < 10000)
				track *= 2;
		} else if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && st->codecpar->sample_rate > 0) {
			track = st->codecpar->sample_rate;
		}
		scale = std::lcm(scale, track);
		// A scale beyond 32 bits cannot be used. Zero ends the loop and leaves the muxer's default
		// in place.
		if (scale > INT32_MAX)
			scale = 0;
	}
	if (scale > 0)
		av_opt_set_int(format->priv_data, "movie_timescale", scale, 0);
}

} // namespace

uint32_t largest_side(const std::string &codec)
{
	/* H.264's common levels (up to 5.2) end at 4096 pixels across, HEVC's (up to 6.2) at 8192. */
	return codec == "hevc" ? 8192 : 4096;
}

// Returns the reason a size is refused, or an empty string when it fits. The limit itself is
// allowed: 4096 x 2048 passes as H.264, while 5760 x 2880 passes only as HEVC.
std::string check_encodable(const std::string &codec, uint32_t width, uint32_t height)
{
	const std::string name = codec == "hevc" ? "HEVC" : "H.264";
	const std::string size = std::to_string(width) + " x " + std::to_string(height);
	if (width > largest_side(codec) || height > largest_side(codec))
		return name + " takes frames of at most " + std::to_string(largest_side(codec)) +
		       " pixels on a side, and this output is " + size;
	// 4:2:0 keeps one chroma sample for each 2 x 2 block of pixels, so an odd side would leave
	// half a block.
	if (width % 2 || height % 2)
		return name + " in 4:2:0 takes frames of even width and height only, and this output is " + size;
	return "";
}

bool open_video_output(video_output &out, const std::string &file, const std::string &container,
		       const encode_options &encode, uint32_t width, uint32_t height, eye_layout layout,
		       const video_input &in, std::vector<std::string> &notices, std::string &error)
{
	const char *encoder_name = encode.codec == "hevc" ? "libx265" : "libx264";
	const AVCodec *codec = avcodec_find_encoder_by_name(encoder_name);
	if (!codec) {
		error = std::string("this FFmpeg has no ") + encoder_name + " encoder";
		return false;
	}
	// The container is given by name, so the file's own name, which may be a temporary one, does
	// not decide the format.
	if (const int r = avformat_alloc_output_context2(&out.format, nullptr, container.c_str(), nullptr); r < 0) {
		error = "cannot make a " + container + " file: " + av_error_text(r);
		return false;
	}
	out.encoder = avcodec_alloc_context3(codec);
	out.frame = av_frame_alloc();
	out.packet = av_packet_alloc();
	if (!out.encoder || !out.frame || !out.packet) {
		error = "out of memory";
		return false;
	}

	// Ten bits need both a deeper input and HEVC; a 12-bit input also comes out as 10.
	const bool ten_bit = in.bit_depth > 8 && encode.codec == "hevc";
	if (in.bit_depth > 8 && !ten_bit)
		notices.push_back("the input has " + std::to_string(in.bit_depth) +
				  "-bit video; H.264 output is reduced to 8 bits (--codec hevc keeps 10)");
	AVCodecContext *enc = out.encoder;
	enc->width = int(width);
	enc->height = int(height);
	enc->pix_fmt = ten_bit ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P;
	// Sharing the input's time base lets frame times go to the encoder unchanged.
	enc->time_base = in.time_base;
	enc->framerate = in.frame_rate;
	enc->sample_aspect_ratio = AVRational{1, 1};
	// These tags describe the pixels that the converter below makes, which is set to the same
	// matrix and range; changing one side alone would shift the colours.
	enc->color_range = in.colour.range;
	enc->colorspace = in.colour.matrix;
	enc->color_primaries = in.colour.primaries;
	enc->color_trc = in.colour.transfer;
	enc->thread_count = 0;
	// Such containers keep the codec's parameter sets in their header instead of in the stream.
	// The flag has to be set before the encoder opens.
	if (out.format->oformat->flags & AVFMT_GLOBALHEADER)
		enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
	AVDictionary *options = nullptr;
	av_dict_set(&options, "preset", encode.preset.empty() ? default_preset : encode.preset.c_str(), 0);
	// A bitrate takes precedence over crf. A crf of 0 is a value in its own right, so a negative
	// one marks it as not given.
	if (encode.bitrate > 0) {
		enc->bit_rate = encode.bitrate;
	} else {
		const int crf = encode.crf >= 0          ? encode.crf
				: encode.codec == "hevc" ? default_crf_hevc
							 : default_crf_h264;
		av_dict_set_int(&options, "crf", crf, 0);
	}
	if (encode.codec == "hevc") {
		/* libx265 prints its banner and statistics on stderr unless told otherwise; hvc1 is the
		 * tag that Apple's players and the video sites expect in MP4. */
		av_dict_set(&options, "x265-params", "log-level=error", 0);
		// With 0 the muxer picks the tag itself.
		enc->codec_tag = container == "mp4" ? MKTAG('h', 'v', 'c', '1') : 0;
	}
	const int opened = avcodec_open2(enc, codec, &options);
	// avcodec_open2 leaves the options it did not use in the dictionary, which is freed whether or
	// not it succeeded.
	av_dict_free(&options);
	if (opened < 0) {
		error = std::string("cannot open the ") + encoder_name + " encoder: " + av_error_text(opened);
		return false;
	}

	out.video = avformat_new_stream(out.format, nullptr);
	// Done after the encoder is open, because only then does it have the parameter sets to copy.
	if (!out.video || avcodec_parameters_from_context(out.video->codecpar, enc) < 0) {
		error = "out of memory";
		return false;
	}
	out.video->time_base = enc->time_base;
	out.video->avg_frame_rate = in.frame_rate;
	if (!add_vr180_metadata(out.video, layout)) {
		error = "out of memory";
		return false;
	}

	/* The other streams the container takes, in their order. */
	out.stream_map.assign(in.format->nb_streams, -1);
	// Both tables are indexed by input stream. An entry of -1 in stream_map marks a stream that is
	// not copied; time bases are noted for all streams.
	out.input_time_bases.assign(in.format->nb_streams, AVRational{0, 1});
	for (unsigned i = 0; i < in.format->nb_streams; i++) {
		const AVStream *s = in.format->streams[i];
		out.input_time_bases[i] = s->time_base;
		if (int(i) == in.stream)
			continue;
		const AVCodecParameters *par = s->codecpar;
		const char *type = av_get_media_type_string(par->codec_type);
		const std::string what = "stream " + std::to_string(i) + " (" + (type ? type : "data") + ", " +
					 avcodec_get_name(par->codec_id) + ")";
		if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
			notices.push_back(what + " is left out: only the first video stream is converted");
			continue;
		}
		const bool copyable = par->codec_type == AVMEDIA_TYPE_AUDIO || par->codec_type == AVMEDIA_TYPE_SUBTITLE;
		// Only a clear yes, 1, lets a stream through; a negative answer, where the muxer cannot
		// tell, leaves it out like a no.
		if (!copyable || avformat_query_codec(out.format->oformat, par->codec_id, FF_COMPLIANCE_NORMAL) != 1) {
			notices.push_back(what + " is left out: " + (container == "mp4" ? "an MP4" : "a Matroska") +
					  " file cannot hold it");
			continue;
		}
		AVStream *copy = avformat_new_stream(out.format, nullptr);
		if (!copy || avcodec_parameters_copy(copy->codecpar, par) < 0) {
			error = "out of memory";
			return false;
		}
		// The tag belongs to the input's container and may be invalid in this one; 0 lets the
		// muxer choose.
		copy->codecpar->codec_tag = 0;
		copy->time_base = s->time_base;
		copy->disposition = s->disposition;
		av_dict_copy(&copy->metadata, s->metadata, 0);
		out.stream_map[i] = copy->index;
	}

	// Comes after the last stream is added, as it reads their scales, and before the header that
	// records the result.
	if (out.exact_start && container == "mp4")
		keep_exact_starts(out.format);
	if (error = start_vr180_file(out.format, file, container); !error.empty())
		return false;
	out.header_written = true;

	auto *sws = sws_alloc_context();
	av_opt_set_int(sws, "srcw", width, 0);
	av_opt_set_int(sws, "srch", height, 0);
	av_opt_set_int(sws, "src_format", AV_PIX_FMT_RGBA, 0);
	av_opt_set_int(sws, "dstw", width, 0);
	av_opt_set_int(sws, "dsth", height, 0);
	av_opt_set_int(sws, "dst_format", enc->pix_fmt, 0);
	av_opt_set_int(sws, "sws_flags", SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP, 0);
	/* sws_scale_frame slices the conversion over these; one thread takes longer than encoding. */
	av_opt_set_int(sws, "threads", std::clamp<int>(int(std::thread::hardware_concurrency()), 1, 8), 0);
	if (sws_init_context(sws, nullptr, nullptr) < 0) {
		sws_freeContext(sws);
		error = "cannot convert RGBA to " + std::string(av_get_pix_fmt_name(enc->pix_fmt));
		return false;
	}
	// The reverse of the input's conversion: full-range RGB in, the stream's matrix and range out,
	// with brightness, contrast and saturation neutral.
	sws_setColorspaceDetails(sws, sws_getCoefficients(SWS_CS_DEFAULT), 1,
				 sws_getCoefficients(sws_matrix(in.colour.matrix)), in.colour.range == AVCOL_RANGE_JPEG,
				 0, 1 << 16, 1 << 16);
	out.from_rgba = sws;
	return true;
}

bool write_video_frame(video_output &out, const uint8_t *rgba, int64_t pts, int64_t duration, std::string &error)
{
	// The rows must hold width x height x 4 bytes at the encoder's size. They are only borrowed,
	// so the caller has them back on return.
	AVFrame *f = out.frame;
	av_frame_unref(f);
	f->format = out.encoder->pix_fmt;
	f->width = out.encoder->width;
	f->height = out.encoder->height;
	// A new buffer for each frame, since the encoder may still hold a reference to earlier ones
	// while it looks ahead.
	if (const int r = av_frame_get_buffer(f, 0); r < 0) {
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
				   ? sws_scale_frame(out.from_rgba, f, src)
				   : AVERROR(ENOMEM);
	// Frees the wrapper frame; the rows it borrowed stay with the caller.
	av_frame_free(&src);
	if (scaled < 0) {
		error = "converting a frame from RGBA failed: " + av_error_text(scaled);
		return false;
	}
	f->pts = pts;
	f->color_range = out.encoder->color_range;
	f->colorspace = out.encoder->colorspace;
	f->color_primaries = out.encoder->color_primaries;
	f->color_trc = out.encoder->color_trc;
	// Noted before the frame is sent, because the drain below may already return its packet. An
	// unknown duration, 0, is not recorded.
	if (duration > 0)
		out.durations[pts] = duration;
	if (const int r = avcodec_send_frame(out.encoder, f); r < 0) {
		error = "the encoder refused a frame: " + av_error_text(r);
		return false;
	}
	// Emptying the encoder after each frame leaves it ready to accept the next. Often no packet is
	// ready yet, which is no error.
	return drain_encoder(out, error);
}

bool copy_packet(video_output &out, AVPacket *packet, int64_t start_time, std::string &error)
{
	const int in_index = packet->stream_index;
	// A stream left out at opening is skipped and reported as success, so callers can pass on
	// whatever they read.
	if (in_index < 0 || size_t(in_index) >= out.stream_map.size() || out.stream_map[in_index] < 0)
		return true;
	AVStream *st = out.format->streams[out.stream_map[in_index]];
	// start_time is in microseconds and is brought to the stream's own time base first: 1000000
	// becomes 48000 at 1/48000, so a pts of 72000 moves to 24000.
	const int64_t shift = av_rescale_q(start_time, AV_TIME_BASE_Q, out.input_time_bases[in_index]);
	if (packet->pts != AV_NOPTS_VALUE)
		packet->pts -= shift;
	if (packet->dts != AV_NOPTS_VALUE)
		packet->dts -= shift;
	av_packet_rescale_ts(packet, out.input_time_bases[in_index], st->time_base);
	packet->stream_index = st->index;
	// The byte position refers to the input file and means nothing in the output; -1 says unknown.
	packet->pos = -1;
	return send_to_muxer(out, packet, error) >= 0;
}

bool finish_video_output(video_output &out, std::string &error)
{
	// A null frame tells the encoder to give up the frames it still holds. EOF here means it was
	// already flushed.
	if (const int r = avcodec_send_frame(out.encoder, nullptr); r < 0 && r != AVERROR_EOF) {
		error = "the encoder failed: " + av_error_text(r);
		return false;
	}
	// The last packets must reach the muxer before the trailer, which closes the tracks and their
	// index.
	if (!drain_encoder(out, error))
		return false;
	const int trailer = av_write_trailer(out.format);
	out.header_written = false;
	if (trailer < 0) {
		error = "completing the output failed: " + av_error_text(trailer);
		return false;
	}
	// Writes are buffered, so an earlier failure may show up only in the I/O context's stored
	// error.
	if (out.format->pb->error < 0) {
		error = "writing the output failed: " + av_error_text(out.format->pb->error);
		return false;
	}
	// Closing flushes what is left in the buffer, so a full disk can surface as late as this. The
	// pointer is nulled as well, which keeps close_video_output from closing it again.
	const int closed = avio_closep(&out.format->pb);
	if (closed < 0) {
		error = "writing the output failed: " + av_error_text(closed);
		return false;
	}
	return true;
}

void close_video_output(video_output &out)
{
	// Closed before the format context is freed, since avformat_free_context does not close the
	// file. No trailer is written here, so an output given up midway stays incomplete.
	if (out.format && out.format->pb)
		avio_closep(&out.format->pb);
	sws_freeContext(out.from_rgba);
	av_frame_free(&out.frame);
	av_packet_free(&out.packet);
	avcodec_free_context(&out.encoder);
	avformat_free_context(out.format);
	// Clears the remaining pointers and the maps, so a repeated call finds nothing left to free.
	out = {};
}
