/* SPDX-License-Identifier: GPL-2.0-or-later */
/* lensfold-convert: converts pictures with the lensfold filter without OBS Studio's window.
 * It loads the very module file OBS Studio loads into a headless libobs, shows each picture (or
 * each frame of a video) in a source of its own with the filter attached, and reads the filtered
 * picture back. Each mode is a file of its own: convert-pictures (pictures and sequences),
 * video-convert (videos), export-mesh, detect-circles, align-eyes and inject (--inject-metadata,
 * without libobs). */

#include "align-eyes.h"
#include "atomic-file.h"
#include "concat.h"
#include "convert-pictures.h"
#include "detect-circles.h"
#include "export-mesh.h"
#include "filter-settings.h"
#include "frames.h"
#include "headless-obs.h"
#include "inject.h"
#include "interrupt.h"
#include "jobs.h"
#include "load-plugin.h"
#include "options.h"
#include "report.h"
#include "segments.h"
#include "vr180-inject.h"
#include "video-convert.h"
#include "vr180-inject.h"

#include <obs.hpp>

#include <algorithm>
#include <cstdio>

namespace {

/* The picture source with the filter attached, detached and released at the end, or before. */
struct filtered_source {
	OBSSourceAutoRelease input;
	OBSSourceAutoRelease filter;
	void release()
	{
		if (filter)
			obs_source_filter_remove(input, filter);
		filter = nullptr;
		input = nullptr;
	}
	~filtered_source() { release(); }
};

/* A video, or pictures and sequences, through the filter. early: the video's input, opened while
 * libobs started. */
int convert(const convert_options &opts, const frame_plan &plan, obs_data_t *settings, const std::string &data_path,
	    early_input &early)
{
	filtered_source s;
	s.input = create_picture_source();
	s.filter = obs_source_create_private("lensfold", "lensfold", settings);
	if (!s.filter || !obs_obj_get_data(s.filter)) {
		report("the lensfold filter could not be created: its effect " + data_path +
		       "/fisheye.effect failed to load (see libobs's messages above)");
		return exit_environment;
	}
	obs_source_filter_add(s.input, s.filter);
	if (!plan.video && opts.stabilize > 0) {
		report("--stabilize goes with a video input and output");
		return exit_usage;
	}
	if (!plan.video)
		return convert_pictures(opts, plan, s.input, s.filter);
	const frame &f = plan.frames.front();
	auto first_frame = [&] {
		return opts.export_mesh.empty() ? int(exit_ok) : export_mesh(s.filter, opts.export_mesh);
	};
	/* libobs is shut down before the frames when they need it no more; the mesh export wants the
	 * filter at the first frame. */
	std::function<void()> release_host;
	if (opts.export_mesh.empty())
		release_host = [&] {
			s.release();
			host_stop_early();
		};
	return convert_video(opts, f.input, f.output, s.input, s.filter, first_frame, release_host, &early);
}

/* --eye-height sizes square eyes only: given without them it would change nothing, silently. */
int check_eye_height(const convert_options &opts, obs_data_t *settings)
{
	const setting_row &height = setting(setting_id::eye_height);
	const bool given = std::any_of(opts.steps.begin(), opts.steps.end(),
				       [&](const settings_step &step) { return step.setting == &height; });
	const char *size = obs_data_get_string(settings, setting_key(setting_id::output_size));
	if (!given || effective_item(setting(setting_id::output_size), size) == "square")
		return exit_ok;
	report(option_name(height) + " sets the height of square eyes, but the output size is \"" +
	       effective_item(setting(setting_id::output_size), size) + "\": add --output-size square");
	return exit_usage;
}

/* Everything after libobs has started; libobs is shut down by the caller, after the settings files
 * are released here. */
int run(const convert_options &opts, const frame_plan &plan, std::vector<OBSDataAutoRelease> files, early_input &early)
{
	std::string data_path;
	if (const int status = load_plugin(opts, data_path); status != exit_ok)
		return status;
	OBSDataAutoRelease settings = build_settings(opts.steps, files);
	if (const int status = check_eye_height(opts, settings); status != exit_ok)
		return status;
	if (opts.align_eyes)
		return align_eyes_of(opts, plan, settings);
	if (opts.detect_circles)
		return detect_circles(plan.frames.front(), opts.allow_damaged,
				      obs_data_get_bool(settings, setting_key(setting_id::lenses_swapped)));
	if (opts.print_settings) {
		printf("%s\n", effective_settings_json(settings).c_str());
		return exit_ok;
	}
	return convert(opts, plan, settings, data_path, early);
}

/* Whether run() goes on to convert a video (what it does with the input otherwise opens it its
 * own way). */
bool converts_video(const convert_options &opts, const frame_plan &plan)
{
	return plan.video && !opts.align_eyes && !opts.detect_circles && !opts.print_settings;
}

/* What a rendering run needs given: an input, and an output unless it only prints. */
int check_rendering_options(convert_options &opts)
{
	if (const std::string option = option_outside(opts, mode_render); !option.empty()) {
		report(option + " goes with --inject-metadata");
		return exit_usage;
	}
	if (opts.stabilize == 0) {
		for (const option_def *o : opts.given)
			if (o->name == "--horizon-lock" || o->name == "--motion" || o->name == "--motion-file") {
				report(o->name + " goes with --stabilize");
				return exit_usage;
			}
	} else if (opts.stabilize_metadata) {
		/* camm is defined for MP4 and MOV tracks only: Matroska has no codec ID for it. */
		if (video_container(opts.output) != "mp4") {
			report("--stabilize metadata writes a camm track, which only an MP4 output holds (Matroska "
			       "and WebM have no standard place for one, only MP4 and MOV): write .mp4, or stabilise "
			       "the pixels with --stabilize SECONDS");
			return exit_usage;
		}
	}
	if (!opts.export_mesh.empty())
		opts.export_mesh += lensfold::mesh_extension_for(opts.export_mesh.c_str());
	/* Known from the names alone: refused before any work. */
	if (video_container(opts.output) == "webm" && opts.encode.codec != "av1") {
		report(std::string("WebM holds VP8, VP9 and AV1 video only, not ") +
		       (opts.encode.codec == "hevc" ? "HEVC" : "H.264") + ": give --codec av1, or write .mp4 or .mkv");
		return exit_usage;
	}
	if (opts.input.empty() && !opts.print_settings) {
		report("no input given (see --help)");
		return exit_usage;
	}
	if (opts.output.empty() && opts.export_mesh.empty() && !opts.print_settings && !opts.detect_circles &&
	    !opts.align_eyes) {
		report("no output given: use -o OUTPUT (see --help)");
		return exit_usage;
	}
	return exit_ok;
}

/* The --settings files, read before libobs starts, so that a bad one costs no start-up. */
int read_settings_files(const convert_options &opts, std::vector<OBSDataAutoRelease> &files)
{
	for (const settings_step &step : opts.steps) {
		if (step.setting)
			continue;
		std::string error;
		std::vector<std::string> warnings;
		OBSDataAutoRelease f = read_settings_file(step.file, error, warnings);
		for (const std::string &w : warnings)
			report("warning: " + w);
		if (!f) {
			report(error);
			return exit_usage;
		}
		files.push_back(std::move(f));
	}
	return exit_ok;
}

/* The frames and the paths, checked before libobs starts. */
int plan_run(const convert_options &opts, frame_plan &plan)
{
	std::string error;
	if (!opts.print_settings || !opts.input.empty()) {
		if (const int status = plan_frames(opts.input, opts.output, opts.force, plan, error);
		    status != exit_ok) {
			report(error);
			return status;
		}
	}
	if (!plan.gaps.empty()) {
		std::string missing;
		for (const std::string &g : plan.gaps)
			missing += (missing.empty() ? "" : ", ") + g;
		if (opts.strict) {
			report("the sequence " + opts.input + " has gaps: frames " + missing + " are missing");
			return exit_input;
		}
		report("warning: the sequence " + opts.input + " has gaps: frames " + missing +
		       " are missing (--strict makes this an error)");
	}
	if (!opts.export_mesh.empty()) {
		if (const int status = check_mesh_path(opts.export_mesh, plan, opts.force, error); status != exit_ok) {
			report(error);
			return status;
		}
	}
	if (!opts.motion_file.empty()) {
		if (const int status = check_side_file(opts.motion_file, "the motion file", plan, opts.force, error);
		    status != exit_ok) {
			report(error);
			return status;
		}
	}
	return exit_ok;
}

/* libobs on the X display for run(), and shut down after it; or, for a range of --jobs, the
 * children that convert the segments (the options become a child's own). */
int run_headless(convert_options &opts, const frame_plan &plan, std::vector<OBSDataAutoRelease> files)
{
	std::string error;
	if (const int status = run_segments(opts, plan); status >= 0)
		return status;
	void *display = open_x_display(error);
	if (!display) {
		report(error);
		return exit_environment;
	}
	watch_x_display();

	/* What runs killed while writing these files left. */
	std::vector<std::string> outputs = {opts.export_mesh};
	for (const frame &f : plan.frames)
		outputs.push_back(f.output);
	for (const std::string &stale : remove_stale_temporaries(outputs))
		report("notice: removed " + stale + ", left by a run that was stopped");

	capture_log(opts.verbose);
	/* Probing the video overlaps libobs's start-up. */
	early_input early;
	if (converts_video(opts, plan))
		open_input_early(early, opts, plan.frames.front().input);
	int status = host_start(display, error);
	if (status == exit_ok)
		status = run(opts, plan, std::move(files), early);
	else
		report(error);
	host_stop();
	close_x_display(display);
	return status;
}

/* Pictures, sequences and videos through the filter, or what it finds in them. */
int render(convert_options &opts)
{
	if (const int status = check_rendering_options(opts); status != exit_ok)
		return status;
	frame_plan plan;
	std::vector<OBSDataAutoRelease> files;
	if (const int status = read_settings_files(opts, files); status != exit_ok)
		return status;
	if (const int status = plan_run(opts, plan); status != exit_ok)
		return status;
	return run_headless(opts, plan, std::move(files));
}

} // namespace

int main(int argc, char **argv)
{
	/* Before any other thread exists, so that all of them leave the signals to its thread. */
	interrupt_start();
	follow_jobs_parent();

	convert_options opts;
	std::string error;
	if (const int status = parse_arguments(argc, argv, opts, error); status != exit_ok) {
		report(error);
		return status;
	}
	if (opts.help) {
		fputs(usage_text("lensfold-convert").c_str(), stdout);
		return exit_ok;
	}
	if (opts.inject_metadata)
		return inject_needs_filter(opts) ? inject_lens_meshes(opts) : inject_metadata(opts);
	if (!opts.concat.empty())
		return concat_segments(opts);
	return render(opts);
}
