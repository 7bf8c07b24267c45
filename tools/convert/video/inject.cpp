/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "inject.h"
#include "av-error.h"
#include "av-owners.h"
#include "filter-settings.h"
#include "frames.h"
#include "headless-obs.h"
#include "load-plugin.h"
#include "projection-mesh-client.h"
#include "report.h"
#include "settings-object.h"
#include "vr180-inject.h"

#include <obs.hpp>

extern "C" {
#include <libavutil/log.h>
}

#include <cstdio>
#include <cstring>

namespace {

const char *core_reason = "--detail does not apply to --inject-metadata without --output-size square and "
			  "--eye-height H (the eyes' size the video was made with): its frame alone does not tell "
			  "the size of the eyes' full-density core; or convert the camera's file with --detail, "
			  "whose output carries the mesh";

/* The last value a setting is given on the command line, or "". */
std::string last_value(const convert_options &opts, setting_id id)
{
	std::string value;
	for (const settings_step &step : opts.steps) {
		if (step.setting && step.setting->id == id)
			value = step.value;
	}
	return value;
}

/* Why a detail level's mesh cannot be made for a converted file, from the options alone (a
 * settings file is read later, with the plug-in); "" when it can, or none is asked for. */
std::string unknown_core(const convert_options &opts)
{
	const std::string detail = last_value(opts, setting_id::detail);
	if (opts.keep_fisheye || detail.empty() || detail == "1")
		return "";
	for (const settings_step &step : opts.steps) {
		if (!step.setting)
			return "";
	}
	const std::string size = last_value(opts, setting_id::output_size),
			  eye = last_value(opts, setting_id::eye_height);
	return size == "square" && atoi(eye.c_str()) > 0 ? "" : core_reason;
}

} // namespace

bool inject_needs_filter(const convert_options &opts)
{
	if (opts.keep_fisheye || !opts.plugin.empty() || !opts.data.empty())
		return true;
	for (const settings_step &step : opts.steps) {
		if (!step.setting || step.setting->id != setting_id::sformat)
			return true;
	}
	return false;
}

int check_inject_options(const convert_options &opts)
{
	/* What this mode does not take: rendering, encoding and the plug-in's options, but for the
	 * lens settings that make the meshes of --keep-fisheye. */
	if (const std::string option = option_outside(opts, option_mode(mode_inject | mode_lens_inject));
	    !option.empty()) {
		report(option + " does not apply to --inject-metadata");
		return exit_usage;
	}
	if (const std::string why = unknown_core(opts); !why.empty()) {
		report(why);
		return exit_usage;
	}
	if (opts.input.empty()) {
		report("no input given (see --help)");
		return exit_usage;
	}
	if (opts.in_place == !opts.output.empty()) {
		report(opts.in_place ? "--in-place replaces the input: give no -o OUTPUT"
				     : "no output given: use -o OUTPUT or --in-place (see --help)");
		return exit_usage;
	}
	return exit_ok;
}

int inject_metadata(const convert_options &opts, const mesh_projection *mesh, eye_layout layout)
{
	if (const int status = check_inject_options(opts); status != exit_ok)
		return status;
	inject_request request;
	if (mesh)
		request.mesh = *mesh;
	request.input = opts.input;
	request.output = opts.in_place ? opts.input : opts.output;
	request.force = opts.force;
	request.allow_damaged = opts.allow_damaged;
	request.audio = audio_choice_of(opts.audio);
	for (const settings_step &step : opts.steps) {
		if (step.setting && step.setting->id == setting_id::sformat)
			request.layout = lensfold::layout_of(nullptr, step.value.c_str()).mono ? eye_layout::mono
											       : eye_layout::stereo;
	}
	/* The settings the meshes were made with (a file's too) say the layout. */
	if (mesh)
		request.layout = layout;

	std::string error;
	int status = exit_ok;
	if (opts.in_place) {
		status = check_in_place(request.input, opts.force, error);
	} else {
		frame_plan plan;
		status = plan_frames(request.input, request.output, opts.force, plan, error);
		if (status == exit_ok && !plan.video) {
			error = "output " + request.output + " must end in .mp4, .mkv or .webm";
			status = exit_usage;
		}
	}
	if (status != exit_ok) {
		report(error);
		return status;
	}

	/* FFmpeg's own progress notes ("moving the moov atom") only when asked for; libobs, which
	 * routes its log, is stopped by now. */
	av_log_set_level(opts.verbose ? AV_LOG_INFO : AV_LOG_ERROR);
	drop_mesh_notes();
	std::vector<std::string> notices;
	const inject_status done = inject_vr180_metadata(request, notices, error);
	for (const std::string &n : notices)
		report(n.rfind("warning: ", 0) == 0 ? n : "notice: " + n);
	switch (done) {
	case inject_status::done:
		printf("%s\n", request.output.c_str());
		fflush(stdout);
		return exit_ok;
	case inject_status::already_present:
	case inject_status::bad_input:
	case inject_status::damaged:
		report(error);
		return exit_input;
	case inject_status::refused:
		report(error);
		return exit_usage;
	case inject_status::bad_output:
		break;
	}
	report(error);
	return exit_output;
}

namespace {

/* The size of the input's first video stream's frames; false with the reason. */
bool frame_size(const std::string &input, uint32_t &width, uint32_t &height, std::string &error)
{
	input_format_ptr in;
	const std::string url = "file:" + input;
	int e = open_input_format(in, url.c_str());
	if (e >= 0)
		e = avformat_find_stream_info(in.get(), nullptr);
	if (e < 0) {
		error = "cannot read " + input + " as a video: " + av_error_text(e);
		return false;
	}
	for (unsigned i = 0; i < in->nb_streams; i++) {
		const AVStream *s = in->streams[i];
		if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(s->disposition & AV_DISPOSITION_ATTACHED_PIC) &&
		    s->codecpar->width > 0 && s->codecpar->height > 0) {
			width = uint32_t(s->codecpar->width);
			height = uint32_t(s->codecpar->height);
			return true;
		}
	}
	error = input + " holds no video stream";
	return false;
}

/* The filter's lens meshes for frames of width x height, with the settings given; the layout
 * they give. Returns an exit status. */
int lens_meshes(const convert_options &opts, uint32_t width, uint32_t height, mesh_projection &mesh, eye_layout &layout,
		std::string &error)
{
	std::vector<OBSDataAutoRelease> files;
	for (const settings_step &step : opts.steps) {
		if (step.setting)
			continue;
		std::vector<std::string> warnings;
		OBSDataAutoRelease f = read_settings_file(step.file, error, warnings);
		for (const std::string &w : warnings)
			report("warning: " + w);
		if (!f)
			return exit_usage;
		files.push_back(std::move(f));
	}
	std::string data_path;
	if (const int status = load_plugin(opts, data_path); status != exit_ok)
		return status;
	const OBSDataAutoRelease settings = build_settings(opts.steps, files);
	const lensfold::input_layout l = lensfold::layout_of(settings);
	if (opts.keep_fisheye && !l.fisheye) {
		error = "--keep-fisheye keeps dual-fisheye frames: the settings say the input is not fisheye";
		return exit_usage;
	}
	layout = l.mono ? eye_layout::mono : eye_layout::stereo;
	const std::string detail = obs_data_get_string(settings, setting_key(setting_id::detail));
	const bool square = !strcmp(obs_data_get_string(settings, setting_key(setting_id::output_size)), "square");
	if (!opts.keep_fisheye && detail != "1" &&
	    !(square && obs_data_get_int(settings, setting_key(setting_id::eye_height)) > 0)) {
		error = core_reason;
		return exit_usage;
	}
	const OBSSourceAutoRelease source = create_picture_source();
	const OBSSourceAutoRelease filter = obs_source_create_private("lensfold", "lensfold", settings);
	if (!filter || !obs_obj_get_data(filter)) {
		error = "the lensfold filter could not be created (see libobs's messages above)";
		return exit_environment;
	}
	obs_source_filter_add(source, filter);
	/* Square eyes of a given height are that size whatever the frame they were made from. */
	show_size(source, width, height);
	if (!wait_ticks(2)) {
		error = "libobs's video thread stopped ticking";
		return exit_failed;
	}
	const uint32_t made_width = obs_source_get_width(source), made_height = obs_source_get_height(source);
	if (!opts.keep_fisheye && (made_width != width || made_height != height)) {
		error = opts.input + " has frames of " + std::to_string(width) + " x " + std::to_string(height) +
			"; detail " + detail + " with these settings makes " + std::to_string(made_width) + " x " +
			std::to_string(made_height);
		return exit_usage;
	}
	const int32_t frame = opts.keep_fisheye ? lensfold::projection_mesh_input : lensfold::projection_mesh_output;
	const bool made = filter_mesh_projection(filter, frame, width, height, mesh, error);
	obs_source_filter_remove(source, filter);
	return made ? exit_ok : exit_failed;
}

} // namespace

int inject_lens_meshes(const convert_options &opts)
{
	if (const int status = check_inject_options(opts); status != exit_ok)
		return status;
	std::string error;
	uint32_t width = 0, height = 0;
	/* FFmpeg's notes (such as the mesh it does not read) only when asked for. */
	av_log_set_level(opts.verbose ? AV_LOG_INFO : AV_LOG_ERROR);
	drop_mesh_notes();
	if (!frame_size(opts.input, width, height, error)) {
		report(error);
		return exit_input;
	}
	void *display = open_x_display(error);
	if (!display) {
		report(error);
		return exit_environment;
	}
	capture_log(opts.verbose);
	mesh_projection mesh;
	eye_layout layout = eye_layout::stereo;
	int status = host_start(display, error);
	if (status == exit_ok)
		status = lens_meshes(opts, width, height, mesh, layout, error);
	host_stop();
	close_x_display(display);
	if (status != exit_ok) {
		report(error);
		return status;
	}
	return inject_metadata(opts, &mesh, layout);
}
