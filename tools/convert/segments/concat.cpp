/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "concat.h"
#include "time-text.h"
#include "atomic-file.h"
#include "av-error.h"
#include "av-owners.h"
#include "frames.h"
#include "report.h"
#include "segments.h"
#include "video-input.h"
#include "video-output.h"
#include "vr180-inject.h"

extern "C" {
#include <libavutil/log.h>
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/stereo3d.h>
}

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

namespace fs = std::filesystem;

namespace {

struct segment {
	std::string path;
	std::string name; /* for messages: the path, or what the segment of --jobs holds */
	input_format_ptr format;
	int video = -1;
	eye_layout layout = eye_layout::flat;
	mesh_projection mesh;              /* its projection, when a mesh */
	std::vector<int64_t> times;        /* the video frames', sorted */
	std::vector<int64_t> decode_times; /* the video packets' in order, for a file that has none */
};

struct joined {
	output_format_ptr format;
	packet_ptr packet;
	atomic_write file;
	std::vector<int64_t> shift; /* per stream, added to its times (its time base) */
};

std::string seconds(int64_t t, AVRational time_base)
{
	return seconds_text(t, time_base, 6);
}

int open_segment(segment &s, const std::string &path, const std::string &name, std::string &error)
{
	s.path = path;
	s.name = name;
	const std::string url = "file:" + path;
	int r = open_input_format(s.format, url.c_str());
	if (r >= 0)
		r = avformat_find_stream_info(s.format.get(), nullptr);
	if (r < 0) {
		error = "cannot read " + path + " as a video: " + av_error_text(r);
		return exit_input;
	}
	for (unsigned i = 0; i < s.format->nb_streams && s.video < 0; i++) {
		const AVStream *st = s.format->streams[i];
		if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC))
			s.video = int(i);
	}
	if (s.video < 0) {
		error = path + " holds no video stream";
		return exit_input;
	}
	const AVStream *v = s.format->streams[s.video];
	/* FFmpeg reads no mesh projection (nor the stereo mode of a mesh per eye): the file's own
	 * boxes say it. */
	if (const std::string e = read_mesh_projection(path, s.mesh); !e.empty()) {
		error = "cannot read " + path + " as a video: " + e;
		return exit_input;
	}
	const auto *stereo =
		reinterpret_cast<const AVStereo3D *>(av_stream_get_side_data(v, AV_PKT_DATA_STEREO3D, nullptr));
	const bool spherical = av_stream_get_side_data(v, AV_PKT_DATA_SPHERICAL, nullptr) || !s.mesh.box.empty();
	s.layout = (stereo && stereo->type != AV_STEREO3D_2D) || s.mesh.per_eye ? eye_layout::stereo
		   : spherical || stereo                                        ? eye_layout::mono
										: eye_layout::flat;
	return exit_ok;
}

/* Matroska keeps presentation times only: its demuxer guesses decode times, none for a segment's
 * first packets, and the muxer's own guess starts afresh at each segment, going back. The decode
 * times an encoder gives the video: its presentation times in order, each held back by the
 * reorder depth (the stream's declared one, or what its packets need), the first extrapolated.
 * Segments encoded alike declare the same depth, so their times go on increasing across joins. */
bool guess_decode_times(segment &s, std::string &error)
{
	if (!(s.format->iformat->flags & AVFMT_NOTIMESTAMPS) && !strstr(s.format->iformat->name, "matroska"))
		return true;
	input_format_ptr format;
	const std::string url = "file:" + s.path;
	if (int r = open_input_format(format, url.c_str()); r < 0) {
		error = "cannot read " + s.name + " as a video: " + av_error_text(r);
		return false;
	}
	std::vector<int64_t> shown;
	const packet_ptr packet(av_packet_alloc());
	while (packet && av_read_frame(format.get(), packet.get()) >= 0) {
		if (packet->stream_index == s.video)
			shown.push_back(packet->pts);
		av_packet_unref(packet.get());
	}
	if (shown.empty() || std::find(shown.begin(), shown.end(), AV_NOPTS_VALUE) != shown.end())
		return true; /* copied as they are, and checked as they come */

	std::vector<int64_t> sorted = shown;
	std::sort(sorted.begin(), sorted.end());
	const int64_t step = sorted.size() > 1 ? sorted[1] - sorted[0] : 1;
	const auto held_back = [&](size_t k, size_t depth) {
		return k >= depth ? sorted[k - depth] : sorted[0] - int64_t(depth - k) * step;
	};
	size_t depth = size_t(std::max(s.format->streams[s.video]->codecpar->video_delay, 0));
	for (bool fits = false; !fits && depth < sorted.size(); depth += fits ? 0 : 1) {
		fits = true;
		for (size_t k = 0; k < shown.size() && fits; k++)
			fits = held_back(k, depth) <= shown[k];
	}
	s.decode_times.resize(shown.size());
	for (size_t k = 0; k < shown.size(); k++)
		s.decode_times[k] = held_back(k, depth);
	return true;
}

const char *layout_name(eye_layout layout)
{
	return layout == eye_layout::stereo ? "VR180 stereo" : layout == eye_layout::mono ? "VR180 mono" : "2D";
}

/* How stream b of a segment differs from the first segment's stream a, for a message; "" when it
 * continues it. */
std::string difference(const AVStream *a, const AVStream *b)
{
	const AVCodecParameters *p = a->codecpar, *q = b->codecpar;
	const char *kind = av_get_media_type_string(p->codec_type);
	const std::string its = std::string("its ") + (kind ? kind : "data") + " stream " + std::to_string(b->index);
	if (p->codec_type != q->codec_type || p->codec_id != q->codec_id)
		return its + " is " + avcodec_get_name(q->codec_id) + " " +
		       (av_get_media_type_string(q->codec_type) ? av_get_media_type_string(q->codec_type) : "data") +
		       " and the first segment's " + avcodec_get_name(p->codec_id);
	if (p->width != q->width || p->height != q->height)
		return its + " is " + std::to_string(q->width) + " x " + std::to_string(q->height) +
		       " and the first segment's " + std::to_string(p->width) + " x " + std::to_string(p->height);
	if (p->format != q->format || p->profile != q->profile || p->level != q->level ||
	    p->sample_rate != q->sample_rate || av_channel_layout_compare(&p->ch_layout, &q->ch_layout) != 0 ||
	    p->color_range != q->color_range || p->color_space != q->color_space ||
	    p->color_primaries != q->color_primaries || p->color_trc != q->color_trc)
		return its + " has another format (pixel or sample format, profile, level, rate, channels or colour)";
	if (p->extradata_size != q->extradata_size ||
	    (p->extradata_size && memcmp(p->extradata, q->extradata, size_t(p->extradata_size)) != 0))
		return its + " was encoded with other settings (its codec headers differ)";
	if (av_cmp_q(a->time_base, b->time_base) != 0)
		return its + " counts time in " + std::to_string(b->time_base.num) + "/" +
		       std::to_string(b->time_base.den) + " s and the first segment's in " +
		       std::to_string(a->time_base.num) + "/" + std::to_string(a->time_base.den) + " s";
	return "";
}

/* Whether segment s continues the first: the same streams, each encoded alike, the same VR180
 * layout. */
std::string misfit(const segment &first, const segment &s)
{
	if (s.format->nb_streams != first.format->nb_streams || s.video != first.video)
		return "it has " + std::to_string(s.format->nb_streams) + " streams and the first segment " +
		       std::to_string(first.format->nb_streams);
	for (unsigned i = 0; i < s.format->nb_streams; i++) {
		if (const std::string d = difference(first.format->streams[i], s.format->streams[i]); !d.empty())
			return d;
	}
	if (s.layout != first.layout)
		return std::string("it is ") + layout_name(s.layout) + " video and the first segment " +
		       layout_name(first.layout);
	if (s.mesh.box != first.mesh.box)
		return "its mesh projection differs from the first segment's";
	return "";
}

bool add_streams(joined &j, const segment &first, const std::string &container, std::string &error)
{
	for (unsigned i = 0; i < first.format->nb_streams; i++) {
		const AVStream *s = first.format->streams[i];
		AVStream *copy = avformat_new_stream(j.format.get(), nullptr);
		if (!copy || avcodec_parameters_copy(copy->codecpar, s->codecpar) < 0) {
			error = "out of memory";
			return false;
		}
		/* The tags the converter's own output has: hvc1 for HEVC in MP4, else the muxer's. */
		copy->codecpar->codec_tag =
			container == "mp4" && s->codecpar->codec_id == AV_CODEC_ID_HEVC ? MKTAG('h', 'v', 'c', '1') : 0;
		copy->time_base = s->time_base;
		/* Matroska's reader (WebM's too) takes an Opus track's codec delay off its times, its
		 * writer keeps the times it is given: put back, or the sound would come 6.5 ms early. */
		j.shift.push_back(
			container != "mp4" && s->codecpar->codec_id == AV_CODEC_ID_OPUS
				? av_rescale_q(s->codecpar->initial_padding, AVRational{1, 48000}, s->time_base)
				: 0);
		copy->avg_frame_rate = s->avg_frame_rate;
		copy->sample_aspect_ratio = s->sample_aspect_ratio;
		copy->disposition = s->disposition;
		if (av_dict_copy(&copy->metadata, s->metadata, 0) < 0 ||
		    (int(i) == first.video && !add_vr180_metadata(copy, first.layout))) {
			error = "out of memory";
			return false;
		}
	}
	return true;
}

/* The longest time between two frames of a segment (or its only frame's duration). */
int64_t longest_interval(const segment &s, int64_t lone)
{
	int64_t longest = 0;
	for (size_t i = 1; i < s.times.size(); i++)
		longest = std::max(longest, s.times[i] - s.times[i - 1]);
	return s.times.size() > 1 ? longest : lone;
}

/* Copies the packets of segment s into the joined file; before_last is the last video frame's
 * time of the segment before (AV_NOPTS_VALUE for the first), last_dts holds each stream's latest
 * decode time written, in the output's time base. */
int copy_segment(joined &j, segment &s, int64_t before_last, std::vector<int64_t> &last_dts, int64_t &last_duration,
		 std::string &error)
{
	if (!guess_decode_times(s, error))
		return exit_input;
	size_t video_packets = 0;
	std::vector<bool> seen(s.format->nb_streams); /* whether a packet of the stream has come */
	int r = 0;
	while ((r = av_read_frame(s.format.get(), j.packet.get())) >= 0) {
		AVPacket *p = j.packet.get();
		const int index = p->stream_index;
		const AVStream *st = s.format->streams[index];
		const AVRational from = st->time_base;
		if (index == s.video && video_packets < s.decode_times.size())
			p->dts = s.decode_times[video_packets++];
		/* The demuxer gives a track's last packet its whole length where the segment's edit list
		 * ends the track within it (the end of an AAC frame past the audio's end). */
		if (st->start_time != AV_NOPTS_VALUE && st->duration > 0 && p->pts != AV_NOPTS_VALUE &&
		    p->pts < st->start_time + st->duration && p->pts + p->duration > st->start_time + st->duration)
			p->duration = st->start_time + st->duration - p->pts;
		if (index == s.video && p->pts != AV_NOPTS_VALUE) {
			s.times.push_back(p->pts);
			last_duration = p->duration;
		}
		/* The encoder of a segment extrapolates the decode times before its first frame from
		 * the steps after it: where the frame rate changes at a cut, they may reach back before
		 * the segment before's last. Any time after that one and up to the packet's own does,
		 * once the segment's frames all come after the last shown before. */
		const bool after_before = index == s.video && before_last != AV_NOPTS_VALUE &&
					  p->pts != AV_NOPTS_VALUE && p->pts > before_last;
		if (p->pts != AV_NOPTS_VALUE)
			p->pts += j.shift[size_t(index)];
		if (p->dts != AV_NOPTS_VALUE)
			p->dts += j.shift[size_t(index)];
		av_packet_rescale_ts(p, from, j.format->streams[index]->time_base);
		if (after_before && last_dts[index] != AV_NOPTS_VALUE && p->dts != AV_NOPTS_VALUE &&
		    p->dts <= last_dts[index] && last_dts[index] < p->pts)
			p->dts = last_dts[index] + 1;
		if (p->dts != AV_NOPTS_VALUE) {
			if (last_dts[index] != AV_NOPTS_VALUE && p->dts <= last_dts[index]) {
				error = "cannot join " + s.name + ": its stream " + std::to_string(index) +
					" overlaps the segment before in time (a packet at " +
					seconds(p->dts, j.format->streams[index]->time_base) + " after one at " +
					seconds(last_dts[index], j.format->streams[index]->time_base) + ")";
				/* Copied packets are cut by their times and never overlap; sound encoded in
				 * each segment (PCM to AAC) starts with its encoder's lead-in before it. */
				if (!seen[size_t(index)] && st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
					error +=
						": its sound begins with its encoder's lead-in, as sound encoded in each "
						"segment does, and such segments do not join without a gap or an "
						"overlap; cut .mkv segments, which keep the input's sound as it is, or "
						"convert the clip whole (--jobs does so for it)";
				av_packet_unref(p);
				return exit_input;
			}
			last_dts[index] = p->dts;
			seen[size_t(index)] = true;
		}
		p->pos = -1;
		if (const int w = av_interleaved_write_frame(j.format.get(), p); w < 0) {
			error = "writing the joined video failed: " + av_error_text(w);
			return exit_output;
		}
	}
	if (r != AVERROR_EOF) {
		error = "reading " + s.name + " failed: " + av_error_text(r);
		return exit_input;
	}
	std::sort(s.times.begin(), s.times.end());
	if (s.times.empty()) {
		error = s.name + " holds no video frames";
		return exit_input;
	}
	return exit_ok;
}

/* Whether segment s follows the one before (prev) without frames in common or left out between:
 * a step from prev's last frame to s's first longer by half than any step between frames in
 * either leaves frames out. */
std::string discontinuity(const segment &prev, const segment &s, int64_t prev_duration, int64_t duration,
			  AVRational time_base)
{
	const int64_t last = prev.times.back(), first = s.times.front();
	if (first <= last)
		return "cannot join " + s.name + " after " + prev.name +
		       ": they overlap in time (its first frame is at " + seconds(first, time_base) + ", and " +
		       prev.name + " has a frame at " + seconds(last, time_base) +
		       "); their ranges must meet (--to T, then --from T)";
	const int64_t step = std::max(longest_interval(prev, prev_duration), longest_interval(s, duration));
	if (step > 0 && 2 * (first - last) > 3 * step)
		return "cannot join " + s.name + " after " + prev.name + ": frames are missing between them (" +
		       prev.name + " ends with a frame at " + seconds(last, time_base) + " and " + s.name +
		       " begins at " + seconds(first, time_base) + "); their ranges must meet (--to T, then --from T)";
	return "";
}

/* The segments a list names, one a line (blank lines and lines starting with # left aside), those
 * with relative paths in the list's directory. */
bool read_list(const std::string &list, std::vector<std::string> &segments, std::string &error)
{
	std::ifstream file;
	if (list != "-") {
		file.open(list);
		if (!file) {
			error = "cannot read the list of segments " + list + ": " + strerror(errno);
			return false;
		}
	}
	std::istream &in = list == "-" ? std::cin : file;
	const fs::path dir = list == "-" ? fs::path() : fs::path(list).parent_path();
	std::string line;
	while (std::getline(in, line)) {
		if (!line.empty() && line.back() == '\r')
			line.pop_back();
		if (line.empty() || line[0] == '#')
			continue;
		segments.push_back(fs::path(line).is_absolute() || dir.empty() ? line : (dir / line).string());
	}
	if (segments.empty()) {
		error = "the list of segments " + list + " names none";
		return false;
	}
	return true;
}

/* What --concat does not take: rendering and encoding. */
std::string foreign_option(const convert_options &opts)
{
	if (!opts.steps.empty())
		return "filter settings";
	const encode_options defaults;
	if (opts.encode.codec != defaults.codec || opts.encode.crf != defaults.crf ||
	    opts.encode.preset != defaults.preset || opts.encode.bitrate != defaults.bitrate)
		return "--codec, --crf, --preset and --bitrate";
	const std::pair<bool, const char *> others[] = {
		{!whole_range(opts.range), "--from and --to"}, {opts.jobs > 1, "--jobs"},
		{!opts.export_mesh.empty(), "--export-mesh"},  {opts.print_settings, "--print-settings"},
		{opts.detect_circles, "--detect-circles"},     {opts.align_eyes, "--align-eyes"},
		{opts.inject_metadata, "--inject-metadata"},   {opts.fps_num > 0, "--fps"},
	};
	for (const auto &[given, name] : others) {
		if (given)
			return name;
	}
	return "";
}

} // namespace

int join_segments(const std::vector<std::string> &segments, const std::string &output, std::string &error,
		  const std::vector<std::string> &names)
{
	const auto name = [&](size_t i) {
		return i < names.size() ? names[i] : segments[i];
	};
	const std::string container = video_container(output);
	segment first;
	if (const int status = open_segment(first, segments.front(), name(0), error); status != exit_ok)
		return status;
	joined j;
	j.packet.reset(av_packet_alloc());
	if (!j.packet || alloc_output_format(j.format, container.c_str()) < 0) {
		error = "out of memory";
		return exit_failed;
	}
	if (!add_streams(j, first, container, error))
		return exit_failed;
	/* The segments' tracks start anywhere: the whole conversion's starts kept to the tick. */
	if (container == "mp4")
		keep_exact_starts(j.format.get());
	if (const std::string e = begin_atomic_write(output, j.file); !e.empty()) {
		error = "cannot write " + output + ": " + e;
		return exit_output;
	}
	mesh_projection mesh = first.mesh;
	if (error = start_vr180_file(j.format.get(), j.file.temporary, container, &mesh); !error.empty()) {
		error = output + ": " + error;
		return exit_output;
	}

	std::vector<int64_t> last_dts(j.format->nb_streams, AV_NOPTS_VALUE);
	segment before;
	int64_t before_duration = 0;
	for (size_t i = 0; i < segments.size(); i++) {
		segment s;
		if (const int status = open_segment(s, segments[i], name(i), error); status != exit_ok)
			return status;
		if (const std::string m = misfit(first, s); !m.empty()) {
			error = "cannot join " + s.name + " after " + first.name + ": " + m;
			return exit_input;
		}
		int64_t duration = 0;
		const int64_t before_last = i > 0 ? before.times.back() : AV_NOPTS_VALUE;
		if (const int status = copy_segment(j, s, before_last, last_dts, duration, error); status != exit_ok)
			return status;
		if (i > 0) {
			error = discontinuity(before, s, before_duration, duration,
					      s.format->streams[s.video]->time_base);
			if (!error.empty())
				return exit_input;
		}
		std::swap(before.path, s.path);
		std::swap(before.name, s.name);
		std::swap(before.times, s.times);
		before_duration = duration;
	}

	const int trailer = av_write_trailer(j.format.get());
	const int io = j.format->pb->error;
	const int closed = avio_closep(&j.format->pb);
	if (trailer < 0 || io < 0 || closed < 0) {
		error = "writing " + output + " failed: " + av_error_text(trailer < 0 ? trailer : io < 0 ? io : closed);
		return exit_output;
	}
	if (const std::string e = finish_vr180_file(j.file.temporary, container, &mesh); !e.empty()) {
		error = "writing " + output + " failed: " + e;
		return exit_output;
	}
	if (const std::string e = commit_atomic_write(j.file); !e.empty()) {
		error = "cannot write " + output + ": " + e;
		return exit_output;
	}
	return exit_ok;
}

int concat_segments(const convert_options &opts)
{
	if (const std::string option = foreign_option(opts); !option.empty()) {
		report(option + " does not apply to --concat");
		return exit_usage;
	}
	if (opts.output.empty()) {
		report("no output given: use -o OUTPUT (see --help)");
		return exit_usage;
	}
	av_log_set_level(opts.verbose ? AV_LOG_INFO : AV_LOG_ERROR);
	drop_mesh_notes();
	std::string error;
	std::vector<std::string> segments = opts.concat;
	if (segments.size() == 1 && !has_video_extension(segments.front())) {
		segments.clear();
		if (!read_list(opts.concat.front(), segments, error)) {
			report(error);
			return exit_input;
		}
	}
	/* The rules of any output, with the first segment as the input; none of them is the output. */
	frame_plan plan;
	if (const int status = plan_frames(segments.front(), opts.output, opts.force, plan, error); status != exit_ok) {
		report(error);
		return status;
	}
	if (!plan.video) {
		report("the joined video " + opts.output + " must end in .mp4, .mkv or .webm");
		return exit_usage;
	}
	for (const std::string &s : segments) {
		std::error_code ec;
		if (fs::equivalent(s, opts.output, ec)) {
			report("the output " + opts.output + " is one of the segments");
			return exit_usage;
		}
	}
	for (const std::string &stale : remove_stale_temporaries({opts.output}))
		report("notice: removed " + stale + ", left by a run that was stopped");
	if (const int status = join_segments(segments, opts.output, error); status != exit_ok) {
		report(error);
		return status;
	}
	printf("%s\n", opts.output.c_str());
	fflush(stdout);
	return exit_ok;
}
