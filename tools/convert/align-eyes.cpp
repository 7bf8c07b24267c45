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

/* The frames of a video at (k + 1/2) / n of its duration, k = 0 .. n - 1: each the first frame
 * decoded after seeking there (a key frame at or before it). Without a duration or a seekable
 * file, the first frames, ten apart. */
int pool_video(const std::string &path, const lensfold::eye_align_lenses &lenses, lensfold::eye_match_set &set,
	       uint32_t &width, uint32_t &height)
{
	video_input in;
	std::string error;
	if (const int status = open_video_input(in, path, video_read_options{}, error); status != exit_ok) {
		report(error);
		close_video_input(in);
		return status;
	}
	width = in.width;
	height = in.height;
	const int64_t duration = in.format->duration;
	const bool seekable = duration > 0 && in.format->pb && (in.format->pb->seekable & AVIO_SEEKABLE_NORMAL);
	video_frame f;
	int64_t last_pts = INT64_MIN;
	int status = exit_ok;
	auto ignore_packet = [](AVPacket *) {
		return true;
	};
	for (int k = 0; k < pooled_frames && status == exit_ok; k++) {
		if (seekable) {
			const int64_t at = in.format->start_time != AV_NOPTS_VALUE ? in.format->start_time : 0;
			const int64_t target = at + int64_t(double(duration) * (k + 0.5) / pooled_frames);
			if (av_seek_frame(in.format.get(), -1, target, AVSEEK_FLAG_BACKWARD) >= 0) {
				avcodec_flush_buffers(in.decoder.get());
				in.draining = false;
			}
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
		} else if (got == 0) {
			break;
		} else if (f.pts != last_pts) { /* a short clip seeks to the same key frame again */
			last_pts = f.pts;
			const lensfold::eye_align_picture picture = {f.rgba.data(), in.width, in.height, in.width * 4,
								     4};
			if (!lensfold::collect_eye_matches(picture, lenses, set, error)) {
				report("cannot align the eyes of " + path + ": " + error);
				status = exit_usage;
			}
		}
	}
	close_video_input(in);
	if (status == exit_ok && set.frames == 0) {
		report(path + ": no frame could be decoded");
		status = exit_input;
	}
	return status;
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

	lensfold::eye_match_set set;
	uint32_t width = 0, height = 0;
	/* Without -o the plan knows a video by its output only. */
	const bool video = has_video_extension(f.input);
	if (video) {
		if (const int status = pool_video(f.input, lenses, set, width, height); status != exit_ok)
			return status;
	} else {
		std::vector<uint8_t> rgba;
		if (const int status = read_input_picture(f.input, opts.allow_damaged, rgba, width, height);
		    status != exit_ok)
			return status;
		const lensfold::eye_align_picture picture = {rgba.data(), width, height, width * 4, 4};
		std::string error;
		if (!lensfold::collect_eye_matches(picture, lenses, set, error)) {
			report("cannot align the eyes of " + f.input + ": " + error);
			return exit_usage;
		}
	}

	const lensfold::eye_alignment a = lensfold::solve_eye_alignment(set, lenses, share);
	if (!a.found) {
		report("cannot align the eyes of " + f.input + ": " + a.reason);
		return exit_input;
	}
	const auto turns = lensfold::orientation_settings(a);
	printf("{\n");
	for (size_t i = 0; i < turns.size(); i++)
		printf("  \"%s\": %.4f%s\n", turns[i].key, turns[i].degrees, i + 1 < turns.size() ? "," : "");
	printf("}\n");
	char frames[64] = "";
	if (video)
		snprintf(frames, sizeof(frames), ", %d frames", set.frames);
	report("eyes of " + f.input + " (" + std::to_string(width) + " x " + std::to_string(height) + frames +
	       "): " + lensfold::eye_alignment_summary(a));
	return exit_ok;
}
