/*
 * Checks the options and paths for writing VR180 metadata into a video, lets inject_vr180_metadata
 * do the work and turns its outcome into an exit status. The mode, the input and the destination
 * are checked in turn, and the first refusal ends the run before the injection starts. Messages go
 * through report; stdout gets the written path alone, and only on success, so a script can read
 * it.
 */
#include "inject.h"
#include "frames.h"
#include "report.h"
#include "vr180-inject.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdio>

int inject_metadata(const convert_options &opts)
{
	/* What this mode does not take: rendering, encoding and the plug-in's options. */
	if (const std::string option = option_outside(opts, mode_inject); !option.empty()) {
		report(option + " does not apply to --inject-metadata");
		return exit_usage;
	}
	if (opts.input.empty()) {
		report("no input given (see --help)");
		return exit_usage;
	}
	// True when both or neither are given: exactly one destination must be named.
	if (opts.in_place == !opts.output.empty()) {
		report(opts.in_place ? "--in-place replaces the input: give no -o OUTPUT"
				     : "no output given: use -o OUTPUT or --in-place (see --help)");
		return exit_usage;
	}
	inject_request request;
	request.input = opts.input;
	request.output = opts.in_place ? opts.input : opts.output;
	request.force = opts.force;
	request.allow_damaged = opts.allow_damaged;
	request.audio = audio_choice_of(opts.audio);
	// Each step overwrites the layout, so the last one decides; without steps the request keeps
	// its default.
	for (const settings_step &step : opts.steps)
		request.layout = lensfold::layout_of(nullptr, step.value.c_str()).mono ? eye_layout::mono
										       : eye_layout::stereo;

	std::string error;
	int status = exit_ok;
	if (opts.in_place) {
		status = check_in_place(request.input, opts.force, error);
	} else {
		frame_plan plan;
		status = plan_frames(request.input, request.output, opts.force, plan, error);
		// A plan can succeed for an output that is no video, which this mode cannot write.
		if (status == exit_ok && !plan.video) {
			error = "output " + request.output + " must end in .mp4, .mkv or .webm";
			status = exit_usage;
		}
	}
	if (status != exit_ok) {
		report(error);
		return status;
	}

	/* FFmpeg's own progress notes ("moving the moov atom") only when asked for. */
	av_log_set_level(opts.verbose ? AV_LOG_INFO : AV_LOG_ERROR);
	std::vector<std::string> notices;
	const inject_status done = inject_vr180_metadata(request, notices, error);
	// A notice that brings its own "warning: " keeps it; rfind from position 0 tests just the
	// start.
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
		// Leaves the switch for the shared ending below, which reports the error as an output
		// failure.
		break;
	}
	report(error);
	return exit_output;
}
