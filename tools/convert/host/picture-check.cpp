/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "picture-check.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

namespace {

// Each byte is widened to uint32_t before its shift: left as int, a top byte of 0x80 or more
// shifted by 24 would run into the sign bit. The bytes 00 00 07 80 give 1920.
uint32_t be32(const unsigned char *p)
{
	return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint32_t be16(const unsigned char *p)
{
	return uint32_t(p[0]) << 8 | p[1];
}
uint32_t le16(const unsigned char *p)
{
	return uint32_t(p[1]) << 8 | p[0];
}
uint32_t le24(const unsigned char *p)
{
	return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}
uint32_t le32(const unsigned char *p)
{
	return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

/* A JPEG's frame header (SOF0 to SOF15 but DHT, JPG and DAC) holds its size; the segments
 * before it are skipped by their lengths. */
bool jpeg_size(std::ifstream &in, uint32_t &width, uint32_t &height)
{
	unsigned char b[8];
	// Passes the two-byte start marker that read_picture_size has matched, so that each pass of
	// the loop begins at a segment's FF byte.
	in.seekg(2);
	// The bound ends the walk through a file that strings segments together without a frame
	// header; a read that fails at the end of the file stops it too.
	for (int segments = 0; segments < 1000 && in.read(reinterpret_cast<char *>(b), 4); segments++) {
		if (b[0] != 0xFF)
			return false;
		const unsigned marker = b[1];
		const uint32_t length = be16(b + 2);
		if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
			// One byte of sample precision comes first, then the height before the width: 08 04 38
			// 07 80 is 1920 x 1080.
			if (!in.read(reinterpret_cast<char *>(b), 5))
				return false;
			height = be16(b + 1);
			width = be16(b + 3);
			return true;
		}
		// The length counts its own two bytes. Below 2 the file is malformed, and length - 2 would
		// wrap round to a huge skip.
		if (length < 2)
			return false;
		in.seekg(length - 2, std::ios::cur);
	}
	return false;
}

// Guards the recorder and the demuxer watch, since FFmpeg may log from a thread other than the one
// that begins, ends or takes a recording.
std::mutex messages_mutex;
bool recording = false;
bool verbose_log = false;
bool lost_data = false;
std::vector<std::string> messages;
// Compared by address only and never read through.
const void *watched_demuxer = nullptr;
std::string demuxer_error;

constexpr int av_log_error = AV_LOG_ERROR;
constexpr int av_log_warning = AV_LOG_WARNING;

// One message can go three ways: to the watched demuxer's error, to stderr and to the recorder.
// FFmpeg's levels fall as severity rises, so level <= av_log_warning takes warnings and errors
// alike.
void on_decoder_message(void *context, int level, const char *format, va_list args)
{
	char text[1024];
	vsnprintf(text, sizeof(text), format, args);
	size_t length = strlen(text);
	while (length && text[length - 1] == '\n')
		text[--length] = '\0';

	// By FFmpeg's convention a logging context starts with a pointer to its AVClass, which may be
	// null.
	const AVClass *cls = context ? *static_cast<AVClass **>(context) : nullptr;
	const char *kind = cls && cls->class_name ? cls->class_name : "";
	const char *name = cls && cls->item_name ? cls->item_name(context) : kind;
	/* The picture decoder's own errors mean lost data; its warnings tell what happened. The
	 * scaler's advice and the demuxer's probing notes say nothing about the picture. */
	const bool decoder = strcmp(kind, "AVCodecContext") == 0;

	std::lock_guard<std::mutex> lock(messages_mutex);
	// The first error stands until take_demuxer_error or watch_demuxer clears it.
	if (context && context == watched_demuxer && level <= av_log_error && demuxer_error.empty())
		demuxer_error = text;
	if (verbose_log && level <= AV_LOG_INFO)
		fprintf(stderr, "lensfold-convert: decoder: [%s] %s%s\n", name,
			level <= av_log_error     ? "error: "
			: level <= av_log_warning ? "warning: "
						  : "",
			text);
	if (recording && decoder && level <= av_log_warning) {
		const std::string line = std::string(name) + ": " + text;
		// A line already recorded is not added again, but its level still counts towards
		// lost_data.
		if (std::find(messages.begin(), messages.end(), line) == messages.end())
			messages.push_back(line);
		lost_data = lost_data || level <= av_log_error;
	}
}

} // namespace

bool read_picture_size(const std::string &path, uint32_t &width, uint32_t &height)
{
	std::ifstream in(path, std::ios::binary);
	unsigned char h[32] = {};
	// A file shorter than 32 bytes passes if it has at least 12, the rest of h staying zero. The
	// short read sets the stream's fail state, which clear() lifts; otherwise jpeg_size could not
	// read.
	if (!in.read(reinterpret_cast<char *>(h), sizeof(h)) && in.gcount() < 12)
		return false;
	in.clear();
	// The first chunk starts at byte 8 with its length, so its type is at 12 and the two sizes at
	// 16 and 20.
	if (memcmp(h, "\x89PNG\r\n\x1a\n", 8) == 0 && memcmp(h + 12, "IHDR", 4) == 0) {
		width = be32(h + 16);
		height = be32(h + 20);
		return true;
	}
	if (h[0] == 0xFF && h[1] == 0xD8)
		return jpeg_size(in, width, height);
	if (memcmp(h, "GIF87a", 6) == 0 || memcmp(h, "GIF89a", 6) == 0) {
		width = le16(h + 6);
		height = le16(h + 8);
		return true;
	}
	if (h[0] == 'B' && h[1] == 'M') {
		const uint32_t header = le32(h + 14);
		if (header < 40)
			return false; /* an OS/2 header: 16-bit sizes, let the decoder tell */
		width = le32(h + 18);
		// A negative height marks rows stored from the top down: -1080 is a picture 1080 high. It
		// is negated in 64 bits because the lowest 32-bit value has no positive counterpart.
		const int32_t signed_height = int32_t(le32(h + 22));
		height = uint32_t(signed_height < 0 ? -int64_t(signed_height) : signed_height);
		return true;
	}
	if (memcmp(h, "RIFF", 4) == 0 && memcmp(h + 8, "WEBP", 4) == 0) {
		if (memcmp(h + 12, "VP8X", 4) == 0) {
			// The canvas sides are stored less one: 7F 07 00 is 1919, so the width is 1920.
			width = le24(h + 24) + 1;
			height = le24(h + 27) + 1;
			return true;
		}
		if (memcmp(h + 12, "VP8L", 4) == 0) {
			// Two 14-bit fields, each a side less one, packed behind the signature byte at 20.
			const uint32_t bits = le32(h + 21);
			width = (bits & 0x3FFF) + 1;
			height = ((bits >> 14) & 0x3FFF) + 1;
			return true;
		}
		if (memcmp(h + 12, "VP8 ", 4) == 0) {
			// The top two bits of each field are a scaling hint and not part of the size.
			width = le16(h + 26) & 0x3FFF;
			height = le16(h + 28) & 0x3FFF;
			return true;
		}
		return false;
	}
	return false;
}

void capture_decoder_messages(bool verbose)
{
	// Set before the callback is installed, so that the first message already finds it.
	verbose_log = verbose;
	/* The same libavutil as libobs's: one callback takes the messages of both. */
	av_log_set_callback(on_decoder_message);
}

void decoder_messages_begin()
{
	std::lock_guard<std::mutex> lock(messages_mutex);
	messages.clear();
	lost_data = false;
	recording = true;
}

std::string decoder_messages_end()
{
	std::lock_guard<std::mutex> lock(messages_mutex);
	recording = false;
	std::string report;
	if (lost_data) {
		for (const std::string &m : messages)
			report += (report.empty() ? "" : "; ") + m;
	}
	messages.clear();
	return report;
}

std::string unpatterned_path(const std::string &path, int &fd, std::string &error)
{
	fd = -1;
	std::string ext = std::filesystem::path(path).extension().string();
	std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
	/* libobs reads GIFs itself, by their name. */
	if (!av_filename_number_test(path.c_str()) || ext == ".gif")
		return "";
	fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		error = "cannot read " + path + ": " + strerror(errno);
		return "";
	}
	// Such a name holds no % sign, so it cannot be taken for a pattern.
	return "/proc/self/fd/" + std::to_string(fd);
}

void watch_demuxer(const void *format)
{
	std::lock_guard<std::mutex> lock(messages_mutex);
	watched_demuxer = format;
	// An error left by the demuxer watched before must not be credited to the new one.
	demuxer_error.clear();
}

std::string take_demuxer_error()
{
	std::lock_guard<std::mutex> lock(messages_mutex);
	std::string e;
	e.swap(demuxer_error);
	return e;
}
