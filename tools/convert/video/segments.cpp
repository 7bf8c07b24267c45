/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "segments.h"
#include "time-text.h"

#include <algorithm>
#include <vector>

namespace {

constexpr AVRational microseconds{1, 1000000};

/* How far past the range's end the other streams' packets are looked for: muxers interleave
 * streams within a second or two; ffmpeg's allows ten. */
constexpr int64_t interleave_slack = 10 * 1000000;

/* Where a time (in time_base) lies against the range: -1 before it, 0 in it, 1 after it. */
int place(const time_range &range, int64_t t, AVRational time_base)
{
	if (range.from != INT64_MIN && av_compare_ts(t, time_base, range.from, microseconds) < 0)
		return -1;
	if (range.to != INT64_MAX && av_compare_ts(t, time_base, range.to, microseconds) >= 0)
		return 1;
	return 0;
}

/* A packet of another stream against the range, by its time as the output gets it: moved by the
 * file's start like the video's. Without a time it goes with the packets around it. */
int place_packet(const video_input &in, const time_range &range, const AVPacket *packet)
{
	const int64_t t = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
	if (t == AV_NOPTS_VALUE)
		return 0;
	const AVRational time_base = in.format->streams[packet->stream_index]->time_base;
	return place(range, t - av_rescale_q(in.start_time, AV_TIME_BASE_Q, time_base), time_base);
}

/* Seeks the video to the key frame at or before target (microseconds from the start), or to
 * its first key frame, and starts reading afresh. */
bool seek_video(video_input &in, int64_t target)
{
	const AVStream *st = in.format->streams[in.stream];
	const int64_t ts = av_rescale_q(target, microseconds, st->time_base) + in.start_pts;
	int r = av_seek_frame(in.format.get(), in.stream, ts, AVSEEK_FLAG_BACKWARD);
	if (r < 0)
		r = av_seek_frame(in.format.get(), in.stream, ts, 0);
	flush_video_decoders(in);
	in.seeked = true;
	in.last_pts = AV_NOPTS_VALUE;
	in.frames_read = 0;
	in.frames_moved = 0;
	in.video_packets = 0;
	in.video_end = AV_NOPTS_VALUE;
	in.any_end = AV_NOPTS_VALUE;
	return r >= 0;
}

/* After the range's last frame: the other streams' packets up to its end, which the file may
 * hold after the video packets read so far (the decoder holds several before it gives a frame). */
bool hand_on_tail(video_input &in, const time_range &range, const std::function<bool(AVPacket *)> &other_packet,
		  std::string &error)
{
	std::vector<bool> waiting(in.format->nb_streams);
	for (unsigned i = 0; i < in.format->nb_streams; i++)
		waiting[i] = int(i) != in.stream && int(i) != in.lens_stream &&
			     in.format->streams[i]->discard != AVDISCARD_ALL;
	const time_range beyond{INT64_MIN, range.to + interleave_slack};
	while (std::find(waiting.begin(), waiting.end(), true) != waiting.end()) {
		/* The end of the file, or damage past the range's frames, ends what it holds. */
		if (av_read_frame(in.format.get(), in.packet.get()) < 0)
			break;
		AVPacket *p = in.packet.get();
		if (place_packet(in, beyond, p) > 0) {
			av_packet_unref(p);
			break;
		}
		bool ok = true;
		if (p->stream_index != in.stream && waiting[p->stream_index]) {
			if (place_packet(in, range, p) <= 0)
				ok = other_packet(p);
			else
				waiting[p->stream_index] = false;
		}
		const int index = p->stream_index;
		av_packet_unref(p);
		if (!ok) {
			error = "copying a packet of stream " + std::to_string(index) + " failed";
			return false;
		}
	}
	return true;
}

} // namespace

bool whole_range(const time_range &range)
{
	return range.from == INT64_MIN && range.to == INT64_MAX;
}

std::string range_text(const time_range &range)
{
	if (range.from != INT64_MIN && range.to != INT64_MAX)
		return " from " + short_seconds_text(range.from) + " to " + short_seconds_text(range.to);
	if (range.from != INT64_MIN)
		return " from " + short_seconds_text(range.from);
	if (range.to != INT64_MAX)
		return " up to " + short_seconds_text(range.to);
	return "";
}

int start_range(video_input &in, const time_range &range, std::string &error)
{
	if (whole_range(range))
		return exit_ok;
	if (in.frame_rate.num > 0) {
		const int64_t start = std::max<int64_t>(range.from, 0);
		const int64_t known = in.format->duration > 0 ? in.format->duration : 0;
		const int64_t end = range.to != INT64_MAX ? range.to : known;
		in.expected_frames =
			std::max<int64_t>(0, av_rescale_q(end - start, microseconds, av_inv_q(in.frame_rate)));
	}
	/* Frames at their count have no seek points, nor has a container without an index of its key
	 * frames (a transport stream seeks by time to any packet): decoded from the start. */
	if (range.from == INT64_MIN || in.untimed ||
	    avformat_index_get_entries_count(in.format->streams[in.stream]) == 0)
		return exit_ok;

	/* A key frame's decode time may come before frames of the group before it: when the first
	 * frame decoded after the seek is later than the range's start, the seek goes further back. */
	int64_t back = 0;
	for (;;) {
		const int64_t target = range.from - back;
		if (!seek_video(in, target)) {
			if (back == 0)
				return exit_ok; /* read from the start, as far as it has been read */
			error = "cannot seek in the video";
			return exit_input;
		}
		video_frame probe;
		const int got = read_video_frame(
			in, probe, [](AVPacket *) { return true; }, error);
		if (got < 0)
			return exit_input;
		/* A first frame after the range's start may have left frames out: the leading
		 * pictures of an open GOP's key frame are dropped by a decoder that starts there. */
		if (got == 0 || av_compare_ts(probe.pts, in.time_base, range.from, microseconds) <= 0 || target <= 0)
			return seek_video(in, target) ? exit_ok : exit_input;
		back = std::max<int64_t>(1000000, 2 * back);
	}
}

int read_range_frame(video_input &in, const time_range &range, video_frame &out,
		     const std::function<bool(AVPacket *)> &other_packet, std::string &error)
{
	if (whole_range(range))
		return read_video_frame(in, out, other_packet, error);
	const auto in_range = [&](AVPacket *packet) {
		return place_packet(in, range, packet) != 0 || other_packet(packet);
	};
	for (;;) {
		const int got = read_video_frame(in, out, in_range, error);
		if (got <= 0)
			return got;
		const int where = place(range, out.pts, in.time_base);
		if (where < 0)
			continue;
		if (where > 0)
			return hand_on_tail(in, range, other_packet, error) ? 0 : -1;
		return 1;
	}
}
