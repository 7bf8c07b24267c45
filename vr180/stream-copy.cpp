/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "stream-copy.h"
#include "av-error.h"
#include "av-owners.h"

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/avstring.h>
#include <libavutil/display.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

#include <cmath>
#include <cstring>

/* An audio stream decoded and encoded to AAC for a container that cannot hold its codec. */
struct audio_encoding {
	codec_context_ptr decoder;
	codec_context_ptr encoder;
	swr_context_ptr resample;
	audio_fifo_ptr fifo;
	frame_ptr decoded;
	frame_ptr converted;
	frame_ptr frame;
	packet_ptr packet;
	int out_index = -1;
	int64_t next_pts = AV_NOPTS_VALUE; /* in the encoder's time base, 1 / its sample rate */
};

namespace {

/* AAC-LC at 128 kbit/s a channel: transparent for recorded sound, and the codec every player,
 * headset and video site plays. */
constexpr int64_t aac_rate_per_channel = 128000;

const char *container_text(const std::string &container)
{
	return container == "mp4" ? "an MP4" : container == "webm" ? "a WebM" : "a Matroska";
}

/* Matroska and its WebM subset: no edit lists, every packet played. */
bool matroska_family(const std::string &container)
{
	return container == "matroska" || container == "webm";
}

/* Codecs the MP4 muxer writes only at FFmpeg's "experimental" compliance: files other readers
 * may not play. */
bool experimental_in_mp4(AVCodecID id)
{
	return id == AV_CODEC_ID_FLAC || id == AV_CODEC_ID_TRUEHD;
}

/* Codecs the MP4 muxer writes under a mapping of its own that browsers and headsets do not play
 * (Vorbis as object type 0xDD): handled as if MP4 could not hold them. */
bool unplayed_in_mp4(AVCodecID id)
{
	return id == AV_CODEC_ID_VORBIS;
}

bool container_takes(const AVOutputFormat *format, const std::string &container, const AVCodecParameters *par)
{
	if (par->codec_type == AVMEDIA_TYPE_ATTACHMENT)
		return container == "matroska";
	if (container == "mp4" && (experimental_in_mp4(par->codec_id) || unplayed_in_mp4(par->codec_id)))
		return false;
	return avformat_query_codec(format, par->codec_id, FF_COMPLIANCE_NORMAL) == 1;
}

/* Why a stream the container does not take is not copied into it. */
std::string why_not_held(const std::string &container, const AVCodecParameters *par)
{
	const char *codec = avcodec_get_name(par->codec_id);
	if (container == "mp4" && unplayed_in_mp4(par->codec_id))
		return std::string("browsers and headsets do not play ") + codec + " from an MP4 file";
	return std::string(container_text(container)) + " file cannot hold " + codec;
}

/* The input's codec tag where the output container knows it for that codec (hvc1 stays hvc1),
 * else none, for the muxer to choose. */
uint32_t kept_codec_tag(const AVOutputFormat *format, const AVCodecParameters *par)
{
	unsigned int tag = 0;
	if (!format->codec_tag || av_codec_get_id(format->codec_tag, par->codec_tag) == par->codec_id ||
	    !av_codec_get_tag2(format->codec_tag, par->codec_id, &tag))
		return par->codec_tag;
	return 0;
}

/* The stream's own side data (display matrix, mastering display, ...); the main video stream's
 * stereo mode and projection are replaced. */
bool copy_side_data(const AVStream *from, AVStream *to, bool main_video)
{
	for (int i = 0; i < from->nb_side_data; i++) {
		const AVPacketSideData &sd = from->side_data[i];
		if (main_video && (sd.type == AV_PKT_DATA_STEREO3D || sd.type == AV_PKT_DATA_SPHERICAL))
			continue;
		uint8_t *data = av_stream_new_side_data(to, sd.type, sd.size);
		if (!data)
			return false;
		memcpy(data, sd.data, sd.size);
	}
	return true;
}

/* Tags but the stereo_mode one, which the Matroska muxer writes instead of the side data. */
bool copy_tags(AVDictionary **to, const AVDictionary *from, const char *also_left_out = nullptr)
{
	const AVDictionaryEntry *e = nullptr;
	while ((e = av_dict_get(from, "", e, AV_DICT_IGNORE_SUFFIX))) {
		if (!av_strcasecmp(e->key, "stereo_mode") || (also_left_out && !av_strcasecmp(e->key, also_left_out)))
			continue;
		if (av_dict_set(to, e->key, e->value, 0) < 0)
			return false;
	}
	return true;
}

/* Whether the demuxer marks packets of the stream as decoded but not shown: the lead-in of an
 * edit list that starts after the stream's first frames (MOV and MP4 trims). */
int hidden_lead_in(AVStream *stream)
{
	int hidden = 0;
	const int count = avformat_index_get_entries_count(stream);
	for (int i = 0; i < count; i++) {
		const AVIndexEntry *e = avformat_index_get_entry(stream, i);
		if (e && (e->flags & AVINDEX_DISCARD_FRAME))
			hidden++;
	}
	return hidden;
}

/* Opens the decoder of s and an AAC encoder for its sound, at its rate where AAC has it (else
 * 48 kHz). Returns null with the reason. */
audio_encoding_ptr open_audio_encoding(const AVStream *s, const AVFormatContext *out, std::string &error)
{
	const AVCodec *decoder = avcodec_find_decoder(s->codecpar->codec_id);
	const AVCodec *encoder = avcodec_find_encoder(AV_CODEC_ID_AAC);
	if (!decoder || !encoder) {
		error = std::string("this FFmpeg has no ") + (decoder ? "AAC encoder" : "decoder for it");
		return nullptr;
	}
	audio_encoding_ptr a(new audio_encoding);
	a->decoder.reset(avcodec_alloc_context3(decoder));
	a->encoder.reset(avcodec_alloc_context3(encoder));
	a->decoded.reset(av_frame_alloc());
	a->converted.reset(av_frame_alloc());
	a->frame.reset(av_frame_alloc());
	a->packet.reset(av_packet_alloc());
	if (!a->decoder || !a->encoder || !a->decoded || !a->converted || !a->frame || !a->packet ||
	    avcodec_parameters_to_context(a->decoder.get(), s->codecpar) < 0) {
		error = "out of memory";
		return nullptr;
	}
	a->decoder->pkt_timebase = s->time_base;
	if (const int r = avcodec_open2(a->decoder.get(), decoder, nullptr); r < 0) {
		error = "cannot open its decoder: " + av_error_text(r);
		return nullptr;
	}
	AVChannelLayout layout{};
	if (a->decoder->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || a->decoder->ch_layout.nb_channels <= 0)
		av_channel_layout_default(&layout, std::max(a->decoder->ch_layout.nb_channels, 1));
	else
		av_channel_layout_copy(&layout, &a->decoder->ch_layout);
	/* An encoder without a list takes the usual layouts up to 7.1. */
	bool layout_known = !encoder->ch_layouts && layout.nb_channels <= 8;
	for (const AVChannelLayout *l = encoder->ch_layouts; l && l->nb_channels; l++)
		layout_known = layout_known || !av_channel_layout_compare(l, &layout);
	if (!layout_known) {
		char name[64] = "?";
		av_channel_layout_describe(&layout, name, sizeof(name));
		av_channel_layout_uninit(&layout);
		error = std::string("FFmpeg's AAC encoder takes no ") + name + " sound";
		return nullptr;
	}
	int rate = 48000;
	for (const int *r = encoder->supported_samplerates; r && *r; r++) {
		if (*r == a->decoder->sample_rate)
			rate = *r;
	}
	AVCodecContext *enc = a->encoder.get();
	av_channel_layout_copy(&enc->ch_layout, &layout);
	enc->sample_rate = rate;
	enc->sample_fmt = encoder->sample_fmts[0];
	enc->time_base = AVRational{1, rate};
	enc->bit_rate = aac_rate_per_channel * layout.nb_channels;
	if (out->oformat->flags & AVFMT_GLOBALHEADER)
		enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
	if (const int r = avcodec_open2(enc, encoder, nullptr); r < 0) {
		av_channel_layout_uninit(&layout);
		error = "cannot open the AAC encoder: " + av_error_text(r);
		return nullptr;
	}
	av_channel_layout_uninit(&layout);
	a->fifo.reset(av_audio_fifo_alloc(enc->sample_fmt, enc->ch_layout.nb_channels, enc->frame_size * 2));
	if (!a->fifo) {
		error = "out of memory";
		return nullptr;
	}
	return a;
}

copy_outcome write_packet(stream_copy &c, AVPacket *packet, std::string &error)
{
	const int to = packet->stream_index;
	/* The MP4 muxer takes each packet strictly after the one before it, Matroska at the same time
	 * too; said here, with what fixes it, rather than as the muxer's "Invalid argument". */
	if (packet->dts != AV_NOPTS_VALUE) {
		int64_t &last = c.last_dts[to];
		const bool strict = !(c.out->oformat->flags & AVFMT_TS_NONSTRICT);
		if (last != AV_NOPTS_VALUE && (packet->dts < last || (strict && packet->dts == last))) {
			const AVStream *st = c.out->streams[to];
			char at[32];
			snprintf(at, sizeof(at), "%.3f", packet->dts * av_q2d(st->time_base));
			error = std::string("its ") + av_get_media_type_string(st->codecpar->codec_type) +
				" stream has packets " +
				(packet->dts == last ? "at the same time" : "going back in time") + " (at " + at +
				" s), which " + container_text(c.container) + " file cannot hold" +
				(c.container == "mp4" ? ": write .mkv" : "");
			av_packet_unref(packet);
			return copy_outcome::bad_input;
		}
		last = packet->dts;
	}
	c.written[to]++;
	if (const int r = av_interleaved_write_frame(c.out, packet); r < 0) {
		error = av_error_text(r);
		return copy_outcome::bad_output;
	}
	return copy_outcome::ok;
}

/* Moves what the encoder has ready into the file. */
copy_outcome drain_audio(stream_copy &c, audio_encoding &a, std::string &error)
{
	for (;;) {
		const int r = avcodec_receive_packet(a.encoder.get(), a.packet.get());
		if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
			return copy_outcome::ok;
		if (r < 0) {
			error = "the AAC encoder failed: " + av_error_text(r);
			return copy_outcome::bad_output;
		}
		a.packet->stream_index = a.out_index;
		av_packet_rescale_ts(a.packet.get(), a.encoder->time_base, c.out->streams[a.out_index]->time_base);
		if (const copy_outcome o = write_packet(c, a.packet.get(), error); o != copy_outcome::ok)
			return o;
	}
}

/* Encodes the whole frames the FIFO holds, or at the end what is left. */
copy_outcome encode_fifo(stream_copy &c, audio_encoding &a, bool last, std::string &error)
{
	const int size = a.encoder->frame_size;
	while (av_audio_fifo_size(a.fifo.get()) >= size || (last && av_audio_fifo_size(a.fifo.get()) > 0)) {
		AVFrame *f = a.frame.get();
		av_frame_unref(f);
		f->nb_samples = std::min(size, av_audio_fifo_size(a.fifo.get()));
		f->format = a.encoder->sample_fmt;
		f->sample_rate = a.encoder->sample_rate;
		if (av_channel_layout_copy(&f->ch_layout, &a.encoder->ch_layout) < 0 || av_frame_get_buffer(f, 0) < 0 ||
		    av_audio_fifo_read(a.fifo.get(), reinterpret_cast<void **>(f->data), f->nb_samples) <
			    f->nb_samples) {
			error = "out of memory";
			return copy_outcome::bad_output;
		}
		f->pts = a.next_pts;
		a.next_pts += f->nb_samples;
		if (const int r = avcodec_send_frame(a.encoder.get(), f); r < 0) {
			error = "the AAC encoder refused a frame: " + av_error_text(r);
			return copy_outcome::bad_output;
		}
		if (const copy_outcome o = drain_audio(c, a, error); o != copy_outcome::ok)
			return o;
	}
	return copy_outcome::ok;
}

/* Resamples a decoded frame (or, for null, what the resampler holds back) into the FIFO. */
copy_outcome queue_samples(audio_encoding &a, const AVFrame *decoded, std::string &error)
{
	/* Made for the first frame's own format, which the decoder knows only once it has decoded. */
	if (!a.resample && !decoded)
		return copy_outcome::ok;
	if (!a.resample) {
		SwrContext *resample = nullptr;
		const int made = swr_alloc_set_opts2(&resample, &a.encoder->ch_layout, a.encoder->sample_fmt,
						     a.encoder->sample_rate,
						     const_cast<AVChannelLayout *>(&decoded->ch_layout),
						     AVSampleFormat(decoded->format), decoded->sample_rate, 0, nullptr);
		a.resample.reset(resample);
		if (made < 0 || swr_init(resample) < 0) {
			error = "cannot convert its samples for the AAC encoder";
			return copy_outcome::bad_input;
		}
	}
	AVFrame *out = a.converted.get();
	av_frame_unref(out);
	out->format = a.encoder->sample_fmt;
	out->sample_rate = a.encoder->sample_rate;
	if (av_channel_layout_copy(&out->ch_layout, &a.encoder->ch_layout) < 0) {
		error = "out of memory";
		return copy_outcome::bad_output;
	}
	if (const int r = swr_convert_frame(a.resample.get(), out, decoded); r < 0) {
		error = "converting its samples failed: " + av_error_text(r);
		return copy_outcome::bad_input;
	}
	if (out->nb_samples > 0 && av_audio_fifo_write(a.fifo.get(), reinterpret_cast<void **>(out->data),
						       out->nb_samples) < out->nb_samples) {
		error = "out of memory";
		return copy_outcome::bad_output;
	}
	return copy_outcome::ok;
}

/* Sends a packet (null: the end) to the decoder and encodes what comes out. */
copy_outcome encode_audio(stream_copy &c, audio_encoding &a, AVPacket *packet, std::string &error)
{
	if (const int r = avcodec_send_packet(a.decoder.get(), packet); r < 0 && r != AVERROR_EOF) {
		error = "decoding its sound failed: " + av_error_text(r);
		return copy_outcome::bad_input;
	}
	for (;;) {
		const int r = avcodec_receive_frame(a.decoder.get(), a.decoded.get());
		if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
			break;
		if (r < 0) {
			error = "decoding its sound failed: " + av_error_text(r);
			return copy_outcome::bad_input;
		}
		if (a.next_pts == AV_NOPTS_VALUE) {
			const int64_t t = a.decoded->best_effort_timestamp;
			a.next_pts = t == AV_NOPTS_VALUE
					     ? 0
					     : av_rescale_q(t, a.decoder->pkt_timebase, a.encoder->time_base);
		}
		/* Channels in no stated order are taken in the usual order for their count. */
		if (a.decoded->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
			const int channels = a.decoded->ch_layout.nb_channels;
			av_channel_layout_uninit(&a.decoded->ch_layout);
			av_channel_layout_default(&a.decoded->ch_layout, channels);
		}
		const copy_outcome o = queue_samples(a, a.decoded.get(), error);
		av_frame_unref(a.decoded.get());
		if (o != copy_outcome::ok)
			return o;
		if (const copy_outcome e = encode_fifo(c, a, false, error); e != copy_outcome::ok)
			return e;
	}
	if (packet)
		return copy_outcome::ok;
	if (const copy_outcome o = queue_samples(a, nullptr, error); o != copy_outcome::ok)
		return o;
	if (a.next_pts == AV_NOPTS_VALUE)
		a.next_pts = 0;
	if (const copy_outcome o = encode_fifo(c, a, true, error); o != copy_outcome::ok)
		return o;
	if (const int r = avcodec_send_frame(a.encoder.get(), nullptr); r < 0 && r != AVERROR_EOF) {
		error = "the AAC encoder failed: " + av_error_text(r);
		return copy_outcome::bad_output;
	}
	return drain_audio(c, a, error);
}

} // namespace

void audio_encoding_free::operator()(audio_encoding *a) const
{
	delete a;
}

namespace {

/* A video stream named with its size, so that a small proxy track is told apart from the main
 * one: "stream N (video, codec, W x H)". */
std::string video_stream_name(const AVStream *s)
{
	const AVCodecParameters *par = s->codecpar;
	return "stream " + std::to_string(s->index) + " (video, " + avcodec_get_name(par->codec_id) + ", " +
	       std::to_string(par->width) + " x " + std::to_string(par->height) + ")";
}

} // namespace

std::string stream_name(const AVStream *s)
{
	const char *type = av_get_media_type_string(s->codecpar->codec_type);
	return "stream " + std::to_string(s->index) + " (" + (type ? type : "data") + ", " +
	       avcodec_get_name(s->codecpar->codec_id) + ")";
}

namespace {

/* What becomes of an input stream. */
enum class stream_plan { leave_out, copy, encode };

/* The request's container as the refusals and notices name it, and the one to write instead. */
struct container_names {
	const char *holder;
	std::string other;
};

container_names names_of(const std::string &container)
{
	return {container_text(container), container == "mp4" ? ".mkv" : ".mp4"};
}

/* The main video, copied as it is where the container holds it and shows it as the input does. */
copy_outcome plan_main_video(AVStream *s, const stream_copy_request &request, bool takes, stream_plan &plan,
			     std::string &error)
{
	const AVCodecParameters *par = s->codecpar;
	if (!takes) {
		error = std::string("its video (") + avcodec_get_name(par->codec_id) + ") cannot go into " +
			names_of(request.container).holder + " file" +
			(container_takes(av_guess_format("matroska", nullptr, nullptr), "matroska", par)
				 ? ": write .mkv, which holds it"
				 : "");
		return copy_outcome::refused;
	}
	/* Matroska has no edit list: a trim's hidden lead-in frames would show. */
	if (const int hidden = hidden_lead_in(s); hidden && matroska_family(request.container)) {
		error = "its video plays from after " + std::to_string(hidden) +
			" hidden lead-in frames (an edit list, as trims without re-encoding leave), "
			"which a Matroska file cannot hide: write .mp4, which keeps the edit list";
		return copy_outcome::refused;
	}
	plan = stream_plan::copy;
	return copy_outcome::ok;
}

/* An audio stream: copied where the container holds it, else encoded or refused as asked. */
copy_outcome plan_audio(const AVStream *s, const stream_copy_request &request, bool takes, stream_plan &plan,
			std::vector<std::string> &notices, std::string &error)
{
	const AVCodecParameters *par = s->codecpar;
	if (request.audio == audio_choice::none) {
		notices.push_back(stream_name(s) + " is left out, as --audio none asks");
		return copy_outcome::ok;
	}
	if (takes) {
		plan = stream_plan::copy;
		return copy_outcome::ok;
	}
	const std::string why = why_not_held(request.container, par);
	/* The encoder here makes AAC, which WebM does not hold either. */
	if (request.container == "webm") {
		error = stream_name(s) +
			" cannot go into a WebM file, which holds Opus and Vorbis "
			"audio only, not " +
			std::string(avcodec_get_name(par->codec_id)) + ": write .mkv or .mp4, or give --audio none";
		return copy_outcome::refused;
	}
	if (request.audio == audio_choice::copy) {
		error = stream_name(s) + " cannot be copied: " + why + "; write " + names_of(request.container).other +
			", or give --audio encode (AAC) or --audio none";
		return copy_outcome::refused;
	}
	plan = stream_plan::encode;
	return copy_outcome::ok;
}

/* Any other stream: another video, subtitles or data, copied where they go beside the video. */
stream_plan plan_other_stream(const AVFormatContext *in, const AVStream *s, const stream_copy_request &request,
			      bool takes, std::vector<std::string> &notices)
{
	const AVCodecParameters *par = s->codecpar;
	const bool other_video = par->codec_type == AVMEDIA_TYPE_VIDEO;
	if (other_video && !request.copy_video) {
		notices.push_back(
			video_stream_name(s) + " is left out: only " +
			(request.video >= 0 ? video_stream_name(in->streams[request.video]) : "the main video") +
			" is converted");
		return stream_plan::leave_out;
	}
	if (!request.copy_video && par->codec_type != AVMEDIA_TYPE_SUBTITLE) {
		notices.push_back(stream_name(s) + " is left out: only audio and subtitles are carried beside "
						   "the converted video");
		return stream_plan::leave_out;
	}
	if (!takes) {
		notices.push_back(stream_name(s) + " is left out: " + names_of(request.container).holder +
				  " file cannot hold it");
		return stream_plan::leave_out;
	}
	return stream_plan::copy;
}

/* Every stream decided before any is made: a refusal leaves no half-made output. */
copy_outcome plan_streams(const AVFormatContext *in, const AVFormatContext *out, const stream_copy_request &request,
			  std::vector<stream_plan> &plans, std::vector<std::string> &notices, std::string &error)
{
	plans.assign(in->nb_streams, stream_plan::leave_out);
	for (unsigned i = 0; i < in->nb_streams; i++) {
		AVStream *s = in->streams[i];
		const AVCodecParameters *par = s->codecpar;
		const bool takes = container_takes(out->oformat, request.container, par);
		const bool main_video = int(i) == request.video;
		copy_outcome outcome = copy_outcome::ok;
		if ((main_video || int(i) == request.lens_video) && !request.copy_video)
			continue;
		if (main_video)
			outcome = plan_main_video(s, request, takes, plans[i], error);
		else if (par->codec_type == AVMEDIA_TYPE_AUDIO)
			outcome = plan_audio(s, request, takes, plans[i], notices, error);
		else
			plans[i] = plan_other_stream(in, s, request, takes, notices);
		if (outcome != copy_outcome::ok)
			return outcome;
	}
	return copy_outcome::ok;
}

/* Stream i's time base and the shift of its times. */
void note_stream_times(stream_copy &c, const AVStream *s, unsigned i, const stream_copy_request &request)
{
	c.in_time_bases[i] = s->time_base;
	c.offsets[i] = av_rescale_q(request.offset, AV_TIME_BASE_Q, s->time_base);
	/* Matroska's reader (WebM's too) takes an Opus track's codec delay off its times, and
	 * its writer writes the times it is given: copied as they are, the sound would come
	 * that much (6.5 ms) early against the video. */
	if (matroska_family(request.container) && s->codecpar->codec_id == AV_CODEC_ID_OPUS &&
	    s->codecpar->initial_padding > 0)
		c.offsets[i] -= av_rescale_q(s->codecpar->initial_padding, AVRational{1, 48000}, s->time_base);
}

/* The output stream copy of stream i as AAC, with the encoder that makes it. */
copy_outcome make_encoded_stream(stream_copy &c, AVStream *s, unsigned i, AVStream *copy,
				 const stream_copy_request &request, std::vector<std::string> &notices,
				 std::string &error)
{
	const container_names names = names_of(request.container);
	std::string why;
	audio_encoding_ptr opened = open_audio_encoding(s, c.out, why);
	if (!opened) {
		error = stream_name(s) + " cannot go into " + names.holder + " file as it is, nor be encoded: " + why +
			"; write " + names.other + ", or give --audio none";
		return copy_outcome::refused;
	}
	audio_encoding *a = opened.get();
	c.encoders[i] = std::move(opened);
	a->out_index = copy->index;
	if (avcodec_parameters_from_context(copy->codecpar, a->encoder.get()) < 0) {
		error = "out of memory";
		return copy_outcome::bad_output;
	}
	copy->time_base = a->encoder->time_base;
	notices.push_back(stream_name(s) + " is encoded to AAC at " + std::to_string(a->encoder->bit_rate / 1000) +
			  " kbit/s: " + why_not_held(request.container, s->codecpar) + " (" + names.other +
			  " keeps it as it is)");
	return copy_outcome::ok;
}

/* The output stream copy of stream i as it is. */
copy_outcome make_copied_stream(stream_copy &c, const AVStream *s, unsigned i, AVStream *copy, bool main_video,
				const stream_copy_request &request, std::vector<std::string> &notices,
				std::string &error)
{
	if (avcodec_parameters_copy(copy->codecpar, s->codecpar) < 0) {
		error = "out of memory";
		return copy_outcome::bad_output;
	}
	/* Beside an encoded video the muxer picks the tags, as it does for that video. */
	copy->codecpar->codec_tag = request.copy_video ? kept_codec_tag(c.out->oformat, s->codecpar) : 0;
	copy->time_base = s->time_base;
	copy->avg_frame_rate = s->avg_frame_rate;
	copy->r_frame_rate = s->r_frame_rate;
	copy->sample_aspect_ratio = s->sample_aspect_ratio;
	if (!copy_side_data(s, copy, main_video)) {
		error = "out of memory";
		return copy_outcome::bad_output;
	}
	if (matroska_family(request.container) && av_stream_get_side_data(s, AV_PKT_DATA_DISPLAYMATRIX, nullptr))
		notices.push_back("the display rotation of " + stream_name(s) +
				  " is left out: a Matroska file cannot hold it (.mp4 keeps it)");
	/* Matroska plays every packet it holds: what an edit list hides before the start
	 * would be heard. The MP4 muxer writes them with an edit list again. */
	c.drop_lead_in[i] = matroska_family(request.container) && !main_video;
	return copy_outcome::ok;
}

} // namespace

copy_outcome add_copied_streams(stream_copy &c, const AVFormatContext *in, AVFormatContext *out,
				const stream_copy_request &request, std::vector<std::string> &notices,
				std::string &error)
{
	c.out = out;
	c.container = request.container;
	const unsigned n = in->nb_streams;
	c.map.assign(n, -1);
	c.in_time_bases.assign(n, AVRational{0, 1});
	c.offsets.assign(n, 0);
	c.encoders.clear();
	c.encoders.resize(n);
	c.drop_lead_in.assign(n, false);
	c.last_in_dts.assign(n, AV_NOPTS_VALUE);
	c.last_step.assign(n, 0);
	std::vector<stream_plan> plans;
	if (const copy_outcome o = plan_streams(in, out, request, plans, notices, error); o != copy_outcome::ok)
		return o;

	for (unsigned i = 0; i < n; i++) {
		AVStream *s = in->streams[i];
		note_stream_times(c, s, i, request);
		if (plans[i] == stream_plan::leave_out)
			continue;
		const bool main_video = int(i) == request.video;
		AVStream *copy = avformat_new_stream(out, nullptr);
		if (!copy) {
			error = "out of memory";
			return copy_outcome::bad_output;
		}
		const copy_outcome made =
			plans[i] == stream_plan::encode
				? make_encoded_stream(c, s, i, copy, request, notices, error)
				: make_copied_stream(c, s, i, copy, main_video, request, notices, error);
		if (made != copy_outcome::ok)
			return made;
		copy->disposition = s->disposition;
		if (!copy_tags(&copy->metadata, s->metadata) ||
		    (main_video && !add_vr180_metadata(copy, request.layout))) {
			error = "out of memory";
			return copy_outcome::bad_output;
		}
		c.map[i] = copy->index;
	}
	return copy_outcome::ok;
}

namespace {

/* Whether copy_stream_packet leaves out a packet of stream `from` at t (its time base, offset
 * taken off) lasting duration. */
bool dropped_lead_in(const stream_copy &c, int from, bool hidden, int64_t t, int64_t duration)
{
	return c.drop_lead_in[size_t(from)] && hidden && t + 2 * std::max<int64_t>(duration, 1) <= 0;
}

} // namespace

int64_t copied_lead_in(const stream_copy &c, const AVFormatContext *in)
{
	int64_t lead_in = 0;
	for (unsigned i = 0; matroska_family(c.container) && i < in->nb_streams && i < c.map.size(); i++) {
		AVStream *s = in->streams[i];
		if (c.map[i] < 0 || c.encoders[i] || !c.drop_lead_in[i])
			continue;
		const int count = avformat_index_get_entries_count(s);
		for (int k = 0; k < count; k++) {
			const AVIndexEntry *e = avformat_index_get_entry(s, k);
			const AVIndexEntry *next = k + 1 < count ? avformat_index_get_entry(s, k + 1) : nullptr;
			const int64_t t = e->timestamp - c.offsets[i];
			if (dropped_lead_in(c, int(i), e->flags & AVINDEX_DISCARD_FRAME, t,
					    next ? next->timestamp - e->timestamp : 1))
				continue;
			if (t < 0)
				lead_in = std::max(lead_in, av_rescale_q(-t, s->time_base, AV_TIME_BASE_Q));
			break;
		}
	}
	return lead_in;
}

copy_outcome copy_stream_packet(stream_copy &c, AVPacket *packet, std::string &error)
{
	const int from = packet->stream_index;
	if (from < 0 || size_t(from) >= c.map.size() || c.map[from] < 0) {
		av_packet_unref(packet);
		return copy_outcome::ok;
	}
	/* Hidden lead-in that ends a packet or more before the start: the packet just before it
	 * stays, for the decoder to start from (AAC's priming packet is one). */
	if (packet->pts != AV_NOPTS_VALUE && dropped_lead_in(c, from, packet->flags & AV_PKT_FLAG_DISCARD,
							     packet->pts - c.offsets[from], packet->duration)) {
		av_packet_unref(packet);
		return copy_outcome::ok;
	}
	if (c.last_dts.size() != c.out->nb_streams) {
		c.last_dts.assign(c.out->nb_streams, AV_NOPTS_VALUE);
		c.written.assign(c.out->nb_streams, 0);
	}
	if (packet->pts != AV_NOPTS_VALUE)
		packet->pts -= c.offsets[from];
	if (packet->dts != AV_NOPTS_VALUE)
		packet->dts -= c.offsets[from];
	if (audio_encoding *a = c.encoders[from].get()) {
		const copy_outcome o = encode_audio(c, *a, packet, error);
		av_packet_unref(packet);
		return o;
	}
	const int to = c.map[from];
	/* The MP4 muxer gives a last packet without a duration none, and its reader then leaves it
	 * out (Matroska's ALAC, say): a packet without one lasts as long as the step before it. */
	if (c.container == "mp4" && packet->dts != AV_NOPTS_VALUE) {
		if (c.last_in_dts[from] != AV_NOPTS_VALUE && packet->dts > c.last_in_dts[from])
			c.last_step[from] = packet->dts - c.last_in_dts[from];
		c.last_in_dts[from] = packet->dts;
		if (packet->duration <= 0)
			packet->duration = c.last_step[from];
	}
	av_packet_rescale_ts(packet, c.in_time_bases[from], c.out->streams[to]->time_base);
	packet->stream_index = to;
	packet->pos = -1;
	return write_packet(c, packet, error);
}

copy_outcome finish_copied_streams(stream_copy &c, std::string &error)
{
	if (c.last_dts.size() != c.out->nb_streams) {
		c.last_dts.assign(c.out->nb_streams, AV_NOPTS_VALUE);
		c.written.assign(c.out->nb_streams, 0);
	}
	for (const audio_encoding_ptr &a : c.encoders) {
		if (!a)
			continue;
		if (const copy_outcome o = encode_audio(c, *a, nullptr, error); o != copy_outcome::ok)
			return o;
	}
	return copy_outcome::ok;
}

void close_stream_copy(stream_copy &c)
{
	c = {};
}

bool copy_file_metadata(const AVFormatContext *from, AVFormatContext *to, bool keep_encoder)
{
	if (!copy_tags(&to->metadata, from->metadata, keep_encoder ? nullptr : "encoder"))
		return false;
	for (unsigned i = 0; i < from->nb_chapters; i++) {
		const AVChapter *ch = from->chapters[i];
		auto *copy = static_cast<AVChapter *>(av_mallocz(sizeof(AVChapter)));
		if (!copy)
			return false;
		copy->id = ch->id;
		copy->time_base = ch->time_base;
		copy->start = ch->start;
		copy->end = ch->end;
		av_dict_copy(&copy->metadata, ch->metadata, 0);
		int count = int(to->nb_chapters);
		av_dynarray_add(&to->chapters, &count, copy);
		to->nb_chapters = unsigned(count);
		if (!to->chapters) {
			av_dict_free(&copy->metadata);
			av_free(copy);
			return false;
		}
	}
	return true;
}

bool copy_video_properties(const AVStream *from, AVStream *to, std::vector<std::string> &notices)
{
	for (int i = 0; i < from->nb_side_data; i++) {
		const AVPacketSideData &sd = from->side_data[i];
		if (sd.type == AV_PKT_DATA_DISPLAYMATRIX) {
			const double turn =
				sd.size >= int(9 * sizeof(int32_t))
					? av_display_rotation_get(reinterpret_cast<const int32_t *>(sd.data))
					: 0;
			char degrees[32];
			snprintf(degrees, sizeof(degrees), "%g", std::isnan(turn) ? 0.0 : -turn);
			notices.push_back(std::string("the input's display rotation (") + degrees +
					  " degrees) is not carried over: the lenses are converted as recorded, and a "
					  "turned VR180 frame would turn the sphere");
			continue;
		}
		if (sd.type != AV_PKT_DATA_MASTERING_DISPLAY_METADATA && sd.type != AV_PKT_DATA_CONTENT_LIGHT_LEVEL)
			continue;
		uint8_t *data = av_stream_new_side_data(to, sd.type, sd.size);
		if (!data)
			return false;
		memcpy(data, sd.data, sd.size);
	}
	const AVRational sar = from->sample_aspect_ratio.num ? from->sample_aspect_ratio
							     : from->codecpar->sample_aspect_ratio;
	if (sar.num > 0 && sar.den > 0 && sar.num != sar.den)
		notices.push_back("the input's pixel aspect ratio " + std::to_string(sar.num) + ":" +
				  std::to_string(sar.den) +
				  " is not carried over: the lenses are converted as stored, to square pixels");
	/* The input encoder's name would describe another encoding. */
	return copy_tags(&to->metadata, from->metadata, "encoder");
}
