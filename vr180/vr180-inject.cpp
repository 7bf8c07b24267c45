#include "vr180-inject.h"
#include "av-error.h"
#include "atomic-file.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/avstring.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <unistd.h>

namespace {

struct remux {
	AVFormatContext *in = nullptr;
	AVFormatContext *out = nullptr;
	AVFormatContext *check = nullptr;
	AVPacket *packet = nullptr;
	atomic_write file;
	~remux()
	{
		av_packet_free(&packet);
		avformat_close_input(&in);
		avformat_close_input(&check);
		if (out && out->pb)
			avio_closep(&out->pb);
		avformat_free_context(out);
	}
};

std::string stream_name(const AVStream *s)
{
	const char *type = av_get_media_type_string(s->codecpar->codec_type);
	return "stream " + std::to_string(s->index) + " (" + (type ? type : "data") + ", " +
	       avcodec_get_name(s->codecpar->codec_id) + ")";
}

int main_video_stream(const AVFormatContext *f)
{
	for (unsigned i = 0; i < f->nb_streams; i++) {
		const AVStream *s = f->streams[i];
		if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(s->disposition & AV_DISPOSITION_ATTACHED_PIC))
			return int(i);
	}
	return -1;
}

bool container_takes(const AVOutputFormat *format, const std::string &container, const AVCodecParameters *par)
{
	if (par->codec_type == AVMEDIA_TYPE_ATTACHMENT)
		return container == "matroska";
	return avformat_query_codec(format, par->codec_id, FF_COMPLIANCE_NORMAL) == 1;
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

bool copy_chapters(const AVFormatContext *from, AVFormatContext *to)
{
	for (unsigned i = 0; i < from->nb_chapters; i++) {
		const AVChapter *c = from->chapters[i];
		auto *copy = static_cast<AVChapter *>(av_mallocz(sizeof(AVChapter)));
		if (!copy)
			return false;
		copy->id = c->id;
		copy->time_base = c->time_base;
		copy->start = c->start;
		copy->end = c->end;
		av_dict_copy(&copy->metadata, c->metadata, 0);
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

/* Makes the output's streams; stream_map takes each input stream to its copy, -1 if left out. */
bool add_streams(remux &r, const std::string &container, int video, eye_layout layout, std::vector<int> &stream_map,
		 std::vector<std::string> &notices, std::string &error)
{
	stream_map.assign(r.in->nb_streams, -1);
	for (unsigned i = 0; i < r.in->nb_streams; i++) {
		const AVStream *s = r.in->streams[i];
		if (!container_takes(r.out->oformat, container, s->codecpar)) {
			notices.push_back(stream_name(s) + " is left out: " +
					  (container == "mp4" ? "an MP4" : "a Matroska") + " file cannot hold it");
			continue;
		}
		AVStream *copy = avformat_new_stream(r.out, nullptr);
		if (!copy || avcodec_parameters_copy(copy->codecpar, s->codecpar) < 0) {
			error = "out of memory";
			return false;
		}
		copy->codecpar->codec_tag = kept_codec_tag(r.out->oformat, s->codecpar);
		copy->time_base = s->time_base;
		copy->avg_frame_rate = s->avg_frame_rate;
		copy->r_frame_rate = s->r_frame_rate;
		copy->sample_aspect_ratio = s->sample_aspect_ratio;
		copy->disposition = s->disposition;
		if (av_dict_copy(&copy->metadata, s->metadata, 0) < 0 || !copy_side_data(s, copy, int(i) == video) ||
		    (int(i) == video && !add_vr180_metadata(copy, layout))) {
			error = "out of memory";
			return false;
		}
		stream_map[i] = copy->index;
	}
	return true;
}

/* Reads the written file back: it must open, hold the streams written (a muxer may add its
 * own after them, such as MP4's chapter track), each with as many packets, and the metadata. */
bool check_copy(remux &r, const std::string &url, const std::vector<int64_t> &written, int video, eye_layout layout,
		std::string &error)
{
	if (const int e = avformat_open_input(&r.check, url.c_str(), nullptr, nullptr); e < 0) {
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
	while ((e = av_read_frame(r.check, r.packet)) >= 0) {
		counted[r.packet->stream_index]++;
		av_packet_unref(r.packet);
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
	if (layout != eye_layout::flat &&
	    !av_stream_get_side_data(r.check->streams[video], AV_PKT_DATA_SPHERICAL, nullptr)) {
		error = "the copy reads back without its spherical metadata";
		return false;
	}
	return true;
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
	return "";
}

std::string start_vr180_file(AVFormatContext *format, const std::string &file, const std::string &container)
{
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

inject_status inject_vr180_metadata(const inject_request &request, std::vector<std::string> &notices,
				    std::string &error)
{
	remux r;
	const std::string &input = request.input, &output = request.output;
	/* Only files: a name must never reach another of FFmpeg's protocols. */
	const std::string in_url = "file:" + input;
	if (const int e = avformat_open_input(&r.in, in_url.c_str(), nullptr, nullptr); e < 0) {
		error = "cannot read " + input + " as a video: " + av_error_text(e);
		return inject_status::bad_input;
	}
	if (const int e = avformat_find_stream_info(r.in, nullptr); e < 0) {
		error = "cannot read " + input + " as a video: " + av_error_text(e);
		return inject_status::bad_input;
	}
	const int video = main_video_stream(r.in);
	if (video < 0) {
		error = input + " holds no video stream";
		return inject_status::bad_input;
	}
	if (av_stream_get_side_data(r.in->streams[video], AV_PKT_DATA_SPHERICAL, nullptr) && !request.force) {
		error = input +
			" already carries spherical metadata; it is left unchanged (give --force to replace it)";
		return inject_status::already_present;
	}

	const std::string container = video_container(output);
	if (container.empty()) {
		error = "cannot write " + output + ": the metadata goes into .mp4 or .mkv files only";
		return inject_status::bad_output;
	}
	r.packet = av_packet_alloc();
	if (!r.packet || avformat_alloc_output_context2(&r.out, nullptr, container.c_str(), nullptr) < 0) {
		error = "out of memory";
		return inject_status::bad_output;
	}
	std::vector<int> stream_map;
	if (!add_streams(r, container, video, request.layout, stream_map, notices, error) ||
	    av_dict_copy(&r.out->metadata, r.in->metadata, 0) < 0 || !copy_chapters(r.in, r.out)) {
		if (error.empty())
			error = "out of memory";
		return inject_status::bad_output;
	}

	for (const std::string &stale : remove_stale_temporaries({output}))
		notices.push_back("removed " + stale + ", left by a copy that was stopped");
	if (const std::string e = begin_atomic_write(output, r.file); !e.empty()) {
		error = "cannot write " + output + ": " + e;
		return inject_status::bad_output;
	}
	if (error = start_vr180_file(r.out, r.file.temporary, container); !error.empty()) {
		error = output + ": " + error;
		return inject_status::bad_output;
	}

	std::vector<int64_t> written(r.out->nb_streams, 0);
	int e = 0;
	while ((e = av_read_frame(r.in, r.packet)) >= 0) {
		const int to = stream_map[r.packet->stream_index];
		if (to < 0) {
			av_packet_unref(r.packet);
			continue;
		}
		av_packet_rescale_ts(r.packet, r.in->streams[r.packet->stream_index]->time_base,
				     r.out->streams[to]->time_base);
		r.packet->stream_index = to;
		r.packet->pos = -1;
		written[to]++;
		if (const int w = av_interleaved_write_frame(r.out, r.packet); w < 0) {
			error = "writing " + output + " failed: " + av_error_text(w);
			return inject_status::bad_output;
		}
	}
	if (e != AVERROR_EOF) {
		error = "reading " + input + " failed: " + av_error_text(e);
		return inject_status::bad_input;
	}
	const int trailer = av_write_trailer(r.out);
	const int io = r.out->pb->error;
	const int closed = avio_closep(&r.out->pb);
	if (trailer < 0 || io < 0 || closed < 0) {
		error = "writing " + output + " failed: " + av_error_text(trailer < 0 ? trailer : io < 0 ? io : closed);
		return inject_status::bad_output;
	}
	/* On the disk before it is read back and replaces anything. */
	if (fsync(r.file.fd) != 0) {
		error = "writing " + output + " failed: " + strerror(errno);
		return inject_status::bad_output;
	}
	if (!check_copy(r, r.out->url, written, stream_map[video], request.layout, error)) {
		error = output + ": " + error;
		return inject_status::bad_output;
	}
	if (const std::string c = commit_atomic_write(r.file); !c.empty()) {
		error = "cannot write " + output + ": " + c;
		return inject_status::bad_output;
	}
	return inject_status::done;
}
