/* SPDX-License-Identifier: GPL-2.0-or-later */
/* --align-eyes: the eye alignment of the plug-in's "Align eyes" button from the command line, on
 * a picture (decoded by libobs, as a conversion decodes it) or on frames of a video pooled into
 * one measurement. */

#include "align-eyes.h"

#include "eye-align.h"
#include "headless-obs.h"
#include "input-picture.h"
#include "report.h"
#include "video-input.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

/* Frames of a video measured together: more pairs, and a scene that moves or cuts gives the fit
 * points at other depths and places. */
constexpr int pooled_frames = 5;

/* The frames of a video at (k + 1/2) / n of its duration, k = 0 .. n - 1, one per call: each the
 * first frame decoded after seeking there (a key frame at or before it). Without a duration or a
 * seekable file, the first frames, ten apart. The file is opened at the first call, so that the
 * alignment refuses settings it cannot apply before any decoding; status tells why the frames
 * ended early. */
struct pooled_video {
	std::string path;
	video_input in;
	video_frame f;
	bool opened = false, seekable = false;
	int k = 0;
	int64_t last_pts = INT64_MIN;
	int status = exit_ok;

	~pooled_video() { close_video_input(in); }

	bool next(lensfold::eye_align_picture &picture)
	{
		std::string error;
		if (!opened) {
			opened = true;
			status = open_video_input(in, path, video_read_options{}, error);
			if (status != exit_ok) {
				report(error);
				return false;
			}
			const int64_t duration = in.format->duration;
			seekable = duration > 0 && in.format->pb && (in.format->pb->seekable & AVIO_SEEKABLE_NORMAL);
		}
		auto ignore_packet = [](AVPacket *) {
			return true;
		};
		for (; k < pooled_frames; k++) {
			if (seekable) {
				const int64_t at = in.format->start_time != AV_NOPTS_VALUE ? in.format->start_time : 0;
				const int64_t target =
					at + int64_t(double(in.format->duration) * (k + 0.5) / pooled_frames);
				if (av_seek_frame(in.format.get(), -1, target, AVSEEK_FLAG_BACKWARD) >= 0)
					flush_video_decoders(in);
			}
			int got = 0;
			for (int i = 0; i < (seekable || k == 0 ? 1 : 10); i++) {
				got = read_video_frame(in, f, ignore_packet, error);
				if (got <= 0)
					break;
			}
			if (got < 0) {
				report(path + ": " + error);
				status = exit_input;
				return false;
			}
			if (got == 0)
				return false;
			if (f.pts != last_pts) { /* a short clip seeks to the same key frame again */
				last_pts = f.pts;
				k++;
				picture = {f.rgba.data(), in.width, in.height, in.width * 4, 4};
				return true;
			}
		}
		return false;
	}
};

/* The converter's status for a refusal: settings that cannot apply are the command line's fault. */
int status_of(lensfold::eye_align_refusal why)
{
	return why == lensfold::eye_align_refusal::settings ? exit_usage : exit_input;
}

} // namespace

int align_eyes_of(const convert_options &opts, const frame_plan &plan, obs_data_t *settings)
{
	const frame &f = plan.frames.front();
	lensfold::eye_align_share share = lensfold::eye_align_share::split;
	const lensfold::eye_align_lenses lenses = lensfold::lenses_from_settings(
		[&](const char *key) { return obs_data_get_double(settings, key); },
		[&](const char *key) { return obs_data_get_string(settings, key); },
		[&](const char *key) { return obs_data_get_bool(settings, key); }, share);

	/* Without -o the plan knows a video by its output only. The file is read at the alignment's
	 * first request, after it has checked the layout. */
	const bool video = has_video_extension(f.input);
	lensfold::eye_alignment a{};
	uint32_t width = 0, height = 0;
	if (video) {
		pooled_video pool;
		pool.path = f.input;
		a = lensfold::align_eyes([&](lensfold::eye_align_picture &p) { return pool.next(p); }, lenses, share);
		if (pool.status != exit_ok)
			return pool.status;
		if (pool.opened && pool.last_pts == INT64_MIN) {
			report(f.input + ": no frame could be decoded");
			return exit_input;
		}
		width = pool.in.width;
		height = pool.in.height;
	} else {
		std::vector<uint8_t> rgba;
		int status = exit_ok;
		bool read = false;
		auto picture = [&](lensfold::eye_align_picture &p) {
			if (read)
				return false;
			read = true;
			status = read_input_picture(f.input, opts.allow_damaged, rgba, width, height);
			p = {rgba.data(), width, height, width * 4, 4};
			return status == exit_ok;
		};
		a = lensfold::align_eyes(picture, lenses, share);
		if (status != exit_ok)
			return status;
	}
	if (!a.found) {
		report("cannot align the eyes of " + f.input + ": " + a.reason);
		return status_of(a.refused);
	}
	const auto turns = lensfold::orientation_settings(a);
	printf("{\n");
	for (size_t i = 0; i < turns.size(); i++)
		printf("  \"%s\": %.4f%s\n", turns[i].key, turns[i].degrees, i + 1 < turns.size() ? "," : "");
	printf("}\n");
	char frames[64] = "";
	if (video)
		snprintf(frames, sizeof(frames), ", %d frames", a.frames);
	report("eyes of " + f.input + " (" + std::to_string(width) + " x " + std::to_string(height) + frames +
	       "): " + lensfold::eye_alignment_summary(a));
	return exit_ok;
}
