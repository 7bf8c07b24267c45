/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "vr180-inject.h"
#include "av-error.h"
#include "av-owners.h"
#include "atomic-file.h"
#include "video-streams.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/avstring.h>
#include <libavutil/mem.h>
#include <libavutil/stereo3d.h>
}

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <unistd.h>

namespace {

/* The temporary file goes last, once the contexts writing and reading it are closed. */
struct remux {
	atomic_write file;
	input_format_ptr in;
	output_format_ptr out;
	input_format_ptr check;
	packet_ptr packet;
	stream_copy streams;
};

/* What reading the input found against what its container declares. */
struct input_count {
	std::vector<int64_t> packets;
	int64_t corrupt = 0;
	int64_t end = AV_NOPTS_VALUE; /* the latest packet end, AV_TIME_BASE units */
	int64_t longest = 0;          /* the longest packet, AV_TIME_BASE units */
};

void count_packet(input_count &n, const AVFormatContext *in, const AVPacket *p)
{
	n.packets[p->stream_index]++;
	if (p->flags & AV_PKT_FLAG_CORRUPT)
		n.corrupt++;
	const AVRational tb = in->streams[p->stream_index]->time_base;
	if (p->pts == AV_NOPTS_VALUE)
		return;
	const int64_t length = av_rescale_q(std::max<int64_t>(p->duration, 0), tb, AV_TIME_BASE_Q);
	n.end = std::max(n.end, av_rescale_q(p->pts, tb, AV_TIME_BASE_Q) + length);
	n.longest = std::max(n.longest, length);
}

/* "" or how the input is shorter than its container says: a video stream with fewer packets than
 * its index lists (MP4, MOV), a packet cut short, or packets ending before the declared duration
 * (Matroska, whose demuxer only logs "File ended prematurely"). */
std::string truncation(const AVFormatContext *in, const input_count &n)
{
	for (unsigned i = 0; i < in->nb_streams; i++) {
		const AVStream *s = in->streams[i];
		/* Video only: MOV counts PCM sound in samples, and its demuxer reads them in blocks. */
		if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && s->nb_frames > 0 && n.packets[i] < s->nb_frames)
			return "its " + stream_name(s) + " declares " + std::to_string(s->nb_frames) +
			       " packets and holds " + std::to_string(n.packets[i]);
	}
	if (n.corrupt)
		return "it holds " + std::to_string(n.corrupt) + " packets cut short";
	if (in->duration > 0 && in->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE &&
	    n.end != AV_NOPTS_VALUE) {
		const int64_t start = in->start_time == AV_NOPTS_VALUE ? 0 : in->start_time;
		const int64_t held = n.end - start;
		/* Packets without a duration end where they start: a frame short is not a cut. */
		if (held + std::max<int64_t>(2 * n.longest, AV_TIME_BASE / 4) < in->duration) {
			char text[96];
			snprintf(text, sizeof(text), "it declares %.3f s and holds %.3f s",
				 in->duration / double(AV_TIME_BASE), held / double(AV_TIME_BASE));
			return text;
		}
	}
	return "";
}

/* Reads the written file back: it must open, hold the streams written (a muxer may add its
 * own after them, such as MP4's chapter track), each with as many packets, and the metadata. */
bool check_copy(remux &r, const std::string &url, const std::vector<int64_t> &written, int video, eye_layout layout,
		const mesh_projection &mesh, std::string &error)
{
	if (const int e = open_input_format(r.check, url.c_str()); e < 0) {
		error = "the copy cannot be read back: " + av_error_text(e);
		return false;
	}
	if (r.check->nb_streams < written.size()) {
		error = "the copy reads back with " + std::to_string(r.check->nb_streams) + " streams instead of " +
			std::to_string(written.size());
		return false;
	}
	std::vector<int64_t> counted(r.check->nb_streams, 0);
	int e = 0;
	while ((e = av_read_frame(r.check.get(), r.packet.get())) >= 0) {
		counted[r.packet->stream_index]++;
		av_packet_unref(r.packet.get());
	}
	if (e != AVERROR_EOF) {
		error = "the copy cannot be read back: " + av_error_text(e);
		return false;
	}
	for (size_t i = 0; i < written.size(); i++) {
		if (counted[i] != written[i]) {
			error = "the copy reads back with " + std::to_string(counted[i]) + " packets in stream " +
				std::to_string(i) + " instead of " + std::to_string(written[i]);
			return false;
		}
	}
	if (!mesh.box.empty()) {
		/* FFmpeg reads no mesh: the file's own boxes are read back. */
		mesh_projection back;
		if (const std::string e = read_mesh_projection(url.substr(5), back);
		    !e.empty() || back.box != mesh.box) {
			error = "the copy reads back without its mesh projection" + (e.empty() ? "" : ": " + e);
			return false;
		}
		/* Stereo-custom is a mode FFmpeg does not read either. */
		if (mesh.per_eye)
			return true;
	} else if (layout != eye_layout::flat &&
		   !av_stream_get_side_data(r.check->streams[video], AV_PKT_DATA_SPHERICAL, nullptr)) {
		error = "the copy reads back without its spherical metadata";
		return false;
	}
	/* The layout asked for, not one the input's tags brought along. */
	const auto *stereo = reinterpret_cast<const AVStereo3D *>(
		av_stream_get_side_data(r.check->streams[video], AV_PKT_DATA_STEREO3D, nullptr));
	const bool stereo_right = layout == eye_layout::stereo
					  ? stereo && stereo->type == AV_STEREO3D_SIDEBYSIDE && !stereo->flags
					  : !stereo || stereo->type == AV_STEREO3D_2D;
	if (layout != eye_layout::flat && !stereo_right) {
		error = std::string("the copy reads back with the stereo mode ") +
			(stereo ? av_stereo3d_type_name(stereo->type) : "none") + " instead of " +
			(layout == eye_layout::stereo ? "side by side" : "2D");
		return false;
	}
	return true;
}

/* Opens the input and finds the video the metadata goes on (into video): one picture of both
 * eyes, with no spherical metadata unless it may be replaced. */
inject_status open_source(remux &r, const inject_request &request, int &video, std::string &error)
{
	const std::string &input = request.input;
	/* Only files: a name must never reach another of FFmpeg's protocols. */
	const std::string in_url = "file:" + input;
	if (const int e = open_input_format(r.in, in_url.c_str()); e < 0) {
		error = "cannot read " + input + " as a video: " + av_error_text(e);
		return inject_status::bad_input;
	}
	if (const int e = avformat_find_stream_info(r.in.get(), nullptr); e < 0) {
		error = "cannot read " + input + " as a video: " + av_error_text(e);
		return inject_status::bad_input;
	}
	const video_streams streams = find_video_streams(r.in.get(), -1);
	video = streams.main;
	if (video < 0) {
		error = input + " holds no video stream";
		return inject_status::bad_input;
	}
	/* The metadata tells of one picture holding both eyes, which such a file has nowhere. */
	if (streams.lens >= 0) {
		error = input + " stores each lens in a video track of its own (streams " + std::to_string(video) +
			" and " + std::to_string(streams.lens) +
			"): the VR180 metadata needs one picture of both, which lensfold-convert makes of them";
		return inject_status::refused;
	}
	mesh_projection present;
	read_mesh_projection(input, present);
	if ((av_stream_get_side_data(r.in->streams[video], AV_PKT_DATA_SPHERICAL, nullptr) || !present.box.empty()) &&
	    !request.force) {
		error = input +
			" already carries spherical metadata; it is left unchanged (give --force to replace it)";
		return inject_status::already_present;
	}
	return inject_status::done;
}

/* Makes the output's streams, copies of the input's, and its file's metadata. */
inject_status make_output(remux &r, const inject_request &request, int video, const std::string &container,
			  std::vector<std::string> &notices, std::string &error)
{
	r.packet.reset(av_packet_alloc());
	if (!r.packet || alloc_output_format(r.out, container.c_str()) < 0) {
		error = "out of memory";
		return inject_status::bad_output;
	}
	stream_copy_request copying;
	copying.container = container;
	copying.video = video;
	copying.copy_video = true;
	copying.layout = request.layout;
	copying.audio = request.audio;
	/* A clock that starts late (a camcorder's transport stream) starts the copy at 0, as the
	 * converted video does; a start before 0 is the MP4 edit list's to keep. */
	copying.offset = r.in->start_time == AV_NOPTS_VALUE ? 0 : std::max<int64_t>(r.in->start_time, 0);
	switch (add_copied_streams(r.streams, r.in.get(), r.out.get(), copying, notices, error)) {
	case copy_outcome::ok:
		break;
	case copy_outcome::refused:
		error = request.input + ": " + error;
		return inject_status::refused;
	default:
		return inject_status::bad_output;
	}
	if (!copy_file_metadata(r.in.get(), r.out.get(), true)) {
		error = "out of memory";
		return inject_status::bad_output;
	}
	return inject_status::done;
}

/* Copies every packet the input holds, but cut-short ones; a truncated or damaged input only as
 * far as it goes and when allowed. */
inject_status copy_packets(remux &r, const inject_request &request, std::vector<std::string> &notices,
			   std::string &error)
{
	const std::string &input = request.input, &output = request.output;
	input_count read;
	read.packets.assign(r.in->nb_streams, 0);
	int e = 0;
	while ((e = av_read_frame(r.in.get(), r.packet.get())) >= 0) {
		count_packet(read, r.in.get(), r.packet.get());
		/* What a cut-short packet holds is not the packet: left out of a damaged copy. */
		if (r.packet->flags & AV_PKT_FLAG_CORRUPT) {
			av_packet_unref(r.packet.get());
			continue;
		}
		switch (copy_stream_packet(r.streams, r.packet.get(), error)) {
		case copy_outcome::ok:
			continue;
		case copy_outcome::bad_input:
		case copy_outcome::refused:
			error = input + ": " + error;
			return inject_status::bad_input;
		case copy_outcome::bad_output:
			error = "writing " + output + " failed: " + error;
			return inject_status::bad_output;
		}
	}
	const std::string cut = e != AVERROR_EOF ? "reading it failed: " + av_error_text(e)
						 : truncation(r.in.get(), read);
	const char *damage = e != AVERROR_EOF ? " is damaged: " : " is truncated: ";
	if (!cut.empty()) {
		if (!request.allow_damaged) {
			error = input + damage + cut + " (give --allow-damaged to copy what it holds)";
			return inject_status::damaged;
		}
		notices.push_back("warning: " + input + damage + cut + "; copied what it holds");
	}
	if (const copy_outcome o = finish_copied_streams(r.streams, error); o != copy_outcome::ok) {
		error = (o == copy_outcome::bad_output ? "writing " + output + " failed: " : input + ": ") + error;
		return o == copy_outcome::bad_output ? inject_status::bad_output : inject_status::bad_input;
	}
	return inject_status::done;
}

/* Completes the temporary file: its index, the metadata written after it, all on the disk. */
inject_status complete_file(remux &r, const std::string &output, const std::string &container,
			    const mesh_projection &mesh, std::string &error)
{
	const int trailer = av_write_trailer(r.out.get());
	const int io = r.out->pb->error;
	const int closed = avio_closep(&r.out->pb);
	if (trailer < 0 || io < 0 || closed < 0) {
		error = "writing " + output + " failed: " + av_error_text(trailer < 0 ? trailer : io < 0 ? io : closed);
		return inject_status::bad_output;
	}
	if (const std::string named = finish_vr180_file(r.file.temporary, container, &mesh); !named.empty()) {
		error = "writing " + output + " failed: " + named;
		return inject_status::bad_output;
	}
	/* On the disk before it is read back and replaces anything. */
	if (fsync(r.file.fd) != 0) {
		error = "writing " + output + " failed: " + strerror(errno);
		return inject_status::bad_output;
	}
	return inject_status::done;
}

} // namespace

std::string video_container(const std::string &path)
{
	std::string ext = std::filesystem::path(path).extension().string();
	std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
	if (ext == ".mp4")
		return "mp4";
	if (ext == ".mkv")
		return "matroska";
	if (ext == ".webm")
		return "webm";
	return "";
}

std::string start_vr180_file(AVFormatContext *format, const std::string &file, const std::string &container,
			     mesh_projection *mesh)
{
	if (mesh && !reserve_mesh_room(format, *mesh))
		return "out of memory";
	/* Named in the context too: the MP4 muxer reads the file back to move its index to the front. */
	const std::string url = "file:" + file;
	av_freep(&format->url);
	format->url = av_strdup(url.c_str());
	if (const int r = avio_open(&format->pb, url.c_str(), AVIO_FLAG_WRITE); r < 0)
		return "cannot write " + file + ": " + av_error_text(r);
	/* Without "unofficial" the MP4 muxer drops the spherical boxes without a word. */
	AVDictionary *muxer = nullptr;
	av_dict_set(&muxer, "strict", "unofficial", 0);
	if (container == "mp4")
		av_dict_set(&muxer, "movflags", "+faststart", 0);
	const int header = avformat_write_header(format, &muxer);
	av_dict_free(&muxer);
	return header < 0 ? "cannot start the output: " + av_error_text(header) : "";
}

std::string finish_vr180_file(const std::string &file, const std::string &container, const mesh_projection *mesh)
{
	/* WebM is Matroska's subset and carries its projection elements alike. */
	if (container != "mp4" && container != "matroska" && container != "webm")
		return "";
	if (const std::string named = container == "mp4" ? name_metadata_source(file) : ""; !named.empty())
		return named;
	return mesh ? write_mesh_projection(file, container, *mesh) : "";
}

inject_status inject_vr180_metadata(const inject_request &request, std::vector<std::string> &notices,
				    std::string &error)
{
	remux r;
	const std::string &output = request.output;
	int video = -1;
	if (const inject_status s = open_source(r, request, video, error); s != inject_status::done)
		return s;
	const std::string container = video_container(output);
	if (container.empty()) {
		error = "cannot write " + output + ": the metadata goes into .mp4, .mkv or .webm files only";
		return inject_status::bad_output;
	}
	if (const inject_status s = make_output(r, request, video, container, notices, error); s != inject_status::done)
		return s;

	for (const std::string &stale : remove_stale_temporaries({output}))
		notices.push_back("removed " + stale + ", left by a copy that was stopped");
	if (const std::string e = begin_atomic_write(output, r.file); !e.empty()) {
		error = "cannot write " + output + ": " + e;
		return inject_status::bad_output;
	}
	mesh_projection mesh = request.mesh;
	if (error = start_vr180_file(r.out.get(), r.file.temporary, container, &mesh); !error.empty()) {
		error = output + ": " + error;
		return inject_status::bad_output;
	}
	if (const inject_status s = copy_packets(r, request, notices, error); s != inject_status::done)
		return s;
	if (const inject_status s = complete_file(r, output, container, mesh, error); s != inject_status::done)
		return s;
	std::vector<int64_t> written = r.streams.written;
	written.resize(r.out->nb_streams, 0);
	if (!check_copy(r, r.out->url, written, r.streams.map[video], request.layout, mesh, error)) {
		error = output + ": " + error;
		return inject_status::bad_output;
	}
	if (const std::string c = commit_atomic_write(r.file); !c.empty()) {
		error = "cannot write " + output + ": " + c;
		return inject_status::bad_output;
	}
	return inject_status::done;
}
