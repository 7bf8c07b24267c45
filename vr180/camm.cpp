/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "camm.h"
#include "av-error.h"
#include "av-owners.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Writes, labels and reads back a camera motion track in an MP4. add_camm_stream makes a data
// stream tagged gpmd, whose packets carry the 16-byte records of camm_orientation_sample. Once the
// file is complete and closed, finish_camm_tracks walks its boxes with next_box and child and
// overwrites that tag with camm on disk. read_camm_motion looks for the camm tag, so it finds such
// a track only after that step, and sorts the records into orientation, rates and acceleration.
uint32_t be32(const uint8_t *p)
{
	return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

uint64_t be64(const uint8_t *p)
{
	return uint64_t(be32(p)) << 32 | be32(p + 4);
}

/* A box within [begin, end) of the buffer: its content's range and type. */
struct box {
	size_t content, end;
	char type[5];
};

// Reads the box header at at and moves at past the whole box, so repeated calls visit siblings. On
// failure at stays where it was and the walk ends.
bool next_box(const std::vector<uint8_t> &b, size_t &at, size_t end, box &out)
{
	// The second test catches at beyond end, where the unsigned subtraction would wrap to a huge
	// number.
	if (end - at < 8 || at >= end)
		return false;
	uint64_t size = be32(&b[at]);
	size_t header = 8;
	// A size of 1 means that a 64-bit size follows the type; 0 means that the box runs to the end
	// of its parent.
	if (size == 1) {
		if (end - at < 16)
			return false;
		size = be64(&b[at + 8]);
		header = 16;
	} else if (size == 0) {
		size = end - at;
	}
	// Refusing sizes below the header guarantees progress, and refusing those beyond end keeps
	// later reads inside the buffer.
	if (size < header || size > end - at)
		return false;
	memcpy(out.type, &b[at + 4], 4);
	out.type[4] = 0;
	out.content = at + header;
	out.end = at + size_t(size);
	at = out.end;
	return true;
}

/* The first child of type within a box's content range, starting skip bytes in. */
bool child(const std::vector<uint8_t> &b, size_t begin, size_t end, const char *type, box &out, size_t skip = 0)
{
	size_t at = begin + skip;
	while (next_box(b, at, end, out))
		if (!strcmp(out.type, type))
			return true;
	return false;
}

} // namespace

void camm_orientation_sample(const float v[3], uint8_t out[camm_sample_size])
{
	memset(out, 0, 4); /* reserved, type 0 */
	// Each float is written low byte first whatever the host's order: 1.0 has the bits 0x3F800000
	// and becomes 00 00 80 3F.
	for (int i = 0; i < 3; i++) {
		uint32_t bits = 0;
		memcpy(&bits, &v[i], 4);
		for (int k = 0; k < 4; k++)
			out[4 + 4 * i + k] = uint8_t(bits >> (8 * k));
	}
}

AVStream *add_camm_stream(AVFormatContext *format, AVRational time_base)
{
	AVStream *st = avformat_new_stream(format, nullptr);
	if (!st)
		return nullptr;
	st->codecpar->codec_type = AVMEDIA_TYPE_DATA;
	st->codecpar->codec_id = AV_CODEC_ID_BIN_DATA;
	st->codecpar->codec_tag = MKTAG('g', 'p', 'm', 'd');
	st->time_base = time_base;
	// finish_camm_tracks recognises the track by this name, so both must use the same constant.
	if (av_dict_set(&st->metadata, "handler_name", camm_handler_name, 0) < 0)
		return nullptr;
	return st;
}

bool is_camm_stream(const AVStream *st)
{
	return st->codecpar->codec_tag == MKTAG('c', 'a', 'm', 'm');
}

// Returns an empty string on success, else the reason. Only four bytes per track change and no box
// changes size, so the offsets stored in the file stay valid.
std::string finish_camm_tracks(const std::string &path)
{
	FILE *f = fopen(path.c_str(), "r+b");
	if (!f)
		return "cannot open " + path;
	/* The top-level boxes' headers, to find the index; only it is read whole. */
	std::vector<uint8_t> moov;
	long moov_at = -1;
	for (long at = 0;;) {
		uint8_t h[16];
		if (fseek(f, at, SEEK_SET) != 0 || fread(h, 1, 8, f) != 8)
			break;
		uint64_t size = be32(h);
		if (size == 1) {
			if (fread(h + 8, 1, 8, f) != 8)
				break;
			size = be64(h + 8);
		}
		// The upper limit of 64 MiB bounds the memory that a size field read from the file can
		// claim.
		if (!memcmp(h + 4, "moov", 4) && size >= 8 && size < (64u << 20)) {
			moov.resize(size_t(size));
			if (fseek(f, at, SEEK_SET) != 0 || fread(moov.data(), 1, moov.size(), f) != moov.size())
				moov.clear();
			moov_at = at;
			break;
		}
		if (size < 8)
			break;
		at += long(size);
	}
	if (moov.empty()) {
		fclose(f);
		return path + " has no index (moov) to name its camm track in";
	}
	std::string error;
	// Starts after moov's own 8-byte header, at its first child.
	size_t at = 8, renamed = 0;
	box trak{};
	while (next_box(moov, at, moov.size(), trak)) {
		box mdia{}, hdlr{}, minf{}, stbl{}, stsd{};
		if (strcmp(trak.type, "trak") || !child(moov, trak.content, trak.end, "mdia", mdia) ||
		    !child(moov, mdia.content, mdia.end, "hdlr", hdlr) ||
		    !child(moov, mdia.content, mdia.end, "minf", minf) ||
		    !child(moov, minf.content, minf.end, "stbl", stbl) ||
		    !child(moov, stbl.content, stbl.end, "stsd", stsd))
			continue;
		/* hdlr: version and flags, pre_defined, handler type, three reserved, the name. */
		const size_t name = hdlr.content + 24;
		const size_t length = strlen(camm_handler_name);
		// The length is tested first so that the comparisons stay within the box; handler type and
		// name must both match, which leaves other metadata tracks alone.
		if (hdlr.end < name + length || memcmp(&moov[hdlr.content + 8], "meta", 4) ||
		    memcmp(&moov[name], camm_handler_name, length))
			continue;
		box entry{};
		/* stsd: version and flags, the entry count, then the entries. */
		if (!child(moov, stsd.content, stsd.end, "gpmd", entry, 8))
			continue;
		// The type is the last four bytes of an 8-byte header: an entry at 1000 in moov has its
		// content at 1008 and its type at 1004, to which moov's place in the file is added.
		const long type_at = moov_at + long(entry.content) - 4;
		if (fseek(f, type_at, SEEK_SET) != 0 || fwrite("camm", 1, 4, f) != 4)
			error = "cannot write " + path;
		renamed++;
	}
	if (fclose(f) != 0 && error.empty())
		error = "cannot write " + path;
	if (error.empty() && renamed == 0)
		error = path + " has no camera motion track to name";
	return error;
}

// Returns 1 when there are at least two orientation or two rate samples, 0 when there are not, and
// -1 with error set on failure. Without a camm stream out is left untouched.
int read_camm_motion(const std::string &path, camm_motion &out, std::string &error)
{
	input_format_ptr format;
	if (const int r = open_input_format(format, path.c_str()); r < 0) {
		error = av_error_text(r);
		return -1;
	}
	int stream = -1;
	for (unsigned i = 0; i < format->nb_streams && stream < 0; i++)
		if (is_camm_stream(format->streams[i]))
			stream = int(i);
	if (stream < 0)
		return 0;
	// Lets the demuxer drop the packets of other streams, such as video, instead of returning
	// them.
	for (unsigned i = 0; i < format->nb_streams; i++)
		format->streams[i]->discard = int(i) == stream ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
	const AVRational time_base = format->streams[stream]->time_base;
	const int64_t start = format->start_time == AV_NOPTS_VALUE ? 0 : format->start_time;
	/* Each record's size with its four-byte header, by type. */
	constexpr uint32_t sizes[8] = {16, 12, 16, 16, 16, 28, 60, 16};
	camm_motion orientation, rates, acceleration;
	orientation.type = 0;
	rates.type = 2;
	packet_ptr packet(av_packet_alloc());
	if (!packet) {
		error = "out of memory";
		return -1;
	}
	for (;;) {
		const int r = av_read_frame(format.get(), packet.get());
		if (r == AVERROR_EOF)
			break;
		if (r < 0) {
			error = av_error_text(r);
			return -1;
		}
		const AVPacket *p = packet.get();
		const int64_t pts = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
		if (p->stream_index == stream && pts != AV_NOPTS_VALUE) {
			// Seconds from the file's start: pts 3000 at 1/1000 with a start of 1000000
			// microseconds gives 3 - 1 = 2.
			const double t = double(pts) * av_q2d(time_base) - double(start) / AV_TIME_BASE;
			// A packet may hold several records back to back.
			for (uint32_t at = 0; at + 4 <= uint32_t(p->size);) {
				const uint32_t type = uint32_t(p->data[at + 2]) | uint32_t(p->data[at + 3]) << 8;
				// An unknown type has no known length, so the next record cannot be found; that or
				// a truncated record ends this packet, keeping what was read before it.
				if (type >= 8 || at + sizes[type] > uint32_t(p->size))
					break;
				if (type == 0 || type == 2 || type == 3) {
					std::array<float, 3> v{};
					for (int k = 0; k < 3; k++) {
						uint32_t bits = 0;
						for (int b = 0; b < 4; b++)
							bits |= uint32_t(p->data[at + 4 + 4 * k + b]) << (8 * b);
						memcpy(&v[size_t(k)], &bits, 4);
					}
					if (type == 3) {
						acceleration.acceleration_times.push_back(t);
						acceleration.accelerations.push_back(v);
					} else {
						camm_motion &m = type == 0 ? orientation : rates;
						m.times.push_back(t);
						m.values.push_back(v);
					}
				}
				at += sizes[type];
			}
		}
		av_packet_unref(packet.get());
	}
	// Must be worked out before the moves below, which take the vectors' contents. Orientation is
	// preferred over rates when both have enough samples.
	const int found = orientation.times.size() >= 2 || rates.times.size() >= 2;
	if (orientation.times.size() >= 2)
		out = std::move(orientation);
	else if (rates.times.size() >= 2)
		out = std::move(rates);
	else
		out = camm_motion{};
	// Acceleration is handed over even when neither of the others sufficed and the result is 0.
	out.acceleration_times = std::move(acceleration.acceleration_times);
	out.accelerations = std::move(acceleration.accelerations);
	return found;
}
