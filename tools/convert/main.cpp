/* lensfold-convert: converts pictures with the lensfold filter without OBS Studio's window.
 * It loads the very module file OBS Studio loads into a headless libobs, shows each picture (or
 * each frame of a video) in a source of its own with the filter attached, and reads the filtered
 * picture back. */

#include "align-eyes.h"
#include "concat.h"
#include "atomic-file.h"
#include "filter-settings.h"
#include "frames.h"
#include "headless-obs.h"
#include "inject.h"
#include "interrupt.h"
#include "jobs.h"
#include "lens-circles.h"
#include "options.h"
#include "png-write.h"
#include "progress.h"
#include "video-convert.h"
#include "video-input.h"

#include <obs.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

void report(const std::string &message)
{
	fprintf(stderr, "lensfold-convert: %s\n", message.c_str());
}

// A directory counts as the plug-in's data only when the effect file is in it. With an error code
// passed, an unreadable directory gives false and no exception.
bool has_effect(const fs::path &dir)
{
	std::error_code ec;
	return fs::exists(dir / "fisheye.effect", ec);
}

/* The data directory of a module file: where OBS Studio's layouts put it next to the module
 * (per user: .../NAME/bin/64bit/NAME.so with .../NAME/data; system: .../lib[/ARCH]/obs-plugins/NAME.so
 * with .../share/obs/obs-plugins/NAME); the source tree's for the module built here. */
std::string find_data_dir(const std::string &module_path)
{
	std::error_code ec;
	const fs::path module = fs::absolute(module_path, ec);
	const fs::path dir = module.parent_path();
	const std::string name = module.stem().string();
	// For /usr/lib/obs-plugins/lensfold.so the second entry is
	// /usr/share/obs/obs-plugins/lensfold. The third climbs one level more, for libraries kept in
	// a directory named after the architecture.
	const fs::path candidates[] = {
		dir.parent_path().parent_path() / "data",
		dir.parent_path().parent_path() / "share/obs/obs-plugins" / name,
		dir.parent_path().parent_path().parent_path() / "share/obs/obs-plugins" / name,
	};
	// Compared as files and not as text, so a link or another spelling of the path still counts as
	// the built module. It goes first, whatever lies next to that module.
	if (fs::equivalent(module, LENSFOLD_CONVERT_MODULE, ec))
		return LENSFOLD_CONVERT_DATA;
	for (const fs::path &c : candidates) {
		if (has_effect(c))
			return c.string();
	}
	return "";
}

/* Has the filter export its mesh, as a click on its property sheet's button does, through the
 * procedure "export_mesh" that reports the outcome. */
int export_mesh(obs_source_t *filter, const std::string &path, std::string &error)
{
	// Holds the path alone: obs_source_update merges it into the filter's settings, and the others
	// stay as they are.
	obs_data_t *change = obs_data_create();
	obs_data_set_string(change, setting_key(setting_id::mesh_export_path), path.c_str());
	obs_source_update(filter, change);
	obs_data_release(change);
	wait_ticks(2);

	calldata_t cd;
	calldata_init(&cd);
	const bool called = proc_handler_call(obs_source_get_proc_handler(filter), "export_mesh", &cd);
	// Read before calldata_free releases the values. It is an errno number, with 0 for success,
	// but also 0 when the procedure does not exist, which is why called is tested first.
	const int failure = int(calldata_int(&cd, "error"));
	calldata_free(&cd);
	if (!called) {
		error = "this lensfold plug-in has no mesh export";
		return exit_environment;
	}
	if (failure) {
		error = "cannot write the mesh " + path + ": " + strerror(failure);
		return exit_output;
	}
	std::error_code ec;
	// Looks at the disk too, because a procedure that sets no error at all also reads as 0.
	if (!fs::is_regular_file(path, ec)) {
		error = "the filter wrote no mesh to " + path;
		return exit_failed;
	}
	return exit_ok;
}

/* The first frame of a video, read as its conversion reads it. */
int first_video_frame(const std::string &path, bool allow_damaged, std::vector<uint8_t> &rgba, uint32_t &width,
		      uint32_t &height)
{
	video_input in;
	video_read_options reading;
	reading.allow_damaged = allow_damaged;
	std::string error;
	int status = open_video_input(in, path, reading, error);
	video_frame frame;
	if (status == exit_ok) {
		// Zero means that the stream ended without a frame, a negative result that reading failed;
		// both count as bad input.
		const int got = read_video_frame(
			in, frame, [](AVPacket *) { return true; }, error);
		if (got <= 0) {
			error = path + (got == 0 ? " holds no video frames" : ": " + error);
			status = exit_input;
		}
	}
	if (status == exit_ok && !in.damage.empty())
		report("warning: " + path + " is damaged or truncated: " + in.damage +
		       "; its first frame is used as decoded");
	width = in.width;
	height = in.height;
	// Reached after a failure as well, even one in open_video_input, so closing must cope with a
	// partly opened input. The size is copied out first.
	close_video_input(in);
	if (status != exit_ok)
		report(error);
	rgba = std::move(frame.rgba);
	return status;
}

/* Finds the lens circles in the first input frame, as decoded, and prints them as settings, per
 * lens (with swapped lenses the left lens's circle is the right half's). */
int detect_circles(const frame &f, bool allow_damaged, bool swapped)
{
	std::string warning, error;
	int status = exit_ok;
	std::vector<uint8_t> rgba;
	uint32_t width = 0, height = 0;
	// A video's frame comes straight from the decoder. A picture goes through a libobs source that
	// has no filter attached, so in both cases the circles are sought in the unfiltered image.
	if (has_video_extension(f.input)) {
		status = first_video_frame(f.input, allow_damaged, rgba, width, height);
	} else {
		obs_source_t *input = create_picture_source();
		if (!show_picture(input, f.input, allow_damaged, warning, error)) {
			report(error);
			status = exit_input;
		} else if (!wait_ticks(2)) {
			report("libobs's video thread stopped ticking");
			status = exit_failed;
		} else {
			width = obs_source_get_width(input);
			height = obs_source_get_height(input);
			if (!render_source(input, width, height, rgba)) {
				report("reading the picture of " + f.input + " back failed");
				status = exit_failed;
			}
		}
		obs_source_release(input);
	}
	if (status != exit_ok)
		return status;
	if (!warning.empty())
		report("warning: " + warning);

	// The rows are packed without padding at four bytes a pixel: a frame 3840 wide has rows of
	// 15360 bytes.
	const lens_circles_found found =
		circles_per_lens(find_lens_circles(rgba.data(), width, height, width * 4), swapped);
	if (!found.found) {
		report("no lens circles found in " + f.input + ": " + found.reason);
		return exit_input;
	}
	const std::pair<setting_id, double> circles[] = {
		{setting_id::left_center_x, found.left.center_x},   {setting_id::left_center_y, found.left.center_y},
		{setting_id::left_diameter, found.left.diameter},   {setting_id::right_center_x, found.right.center_x},
		{setting_id::right_center_y, found.right.center_y}, {setting_id::right_diameter, found.right.diameter},
	};
	// Only the JSON goes to stdout; warnings and the summary go to stderr, so the output can be
	// redirected straight into a settings file.
	printf("{\n");
	/* The file says how its left and right are meant, so that --settings with it alone is right. */
	if (swapped)
		printf("  \"%s\": true,\n", setting_key(setting_id::lenses_swapped));
	// JSON allows no comma after the last entry.
	for (size_t i = 0; i < std::size(circles); i++)
		printf("  \"%s\": %.6f%s\n", setting_key(circles[i].first), circles[i].second,
		       i + 1 < std::size(circles) ? "," : "");
	printf("}\n");
	/* In the frame, where the swapped circles' settings are half a width off. */
	const double shift = swapped ? 0.5 : 0.0;
	char summary[640];
	snprintf(summary, sizeof(summary),
		 "lens circles in %s (%u x %u): left centre (%.1f, %.1f) px, diameter %.1f px; right centre "
		 "(%.1f, %.1f) px, diameter %.1f px; fit residual %.2f / %.2f px%s",
		 f.input.c_str(), width, height, (found.left.center_x + shift) * width, found.left.center_y * height,
		 found.left.diameter * height, (found.right.center_x - shift) * width, found.right.center_y * height,
		 found.right.diameter * height, found.rms_px[0], found.rms_px[1],
		 swapped ? " (lenses swapped: the left lens is the right half's circle)" : "");
	report(summary);
	return exit_ok;
}

/* Everything after libobs has started; libobs is shut down by the caller. */
int run(const convert_options &opts, const frame_plan &plan, const std::vector<obs_data_t *> &files)
{
	std::string error;
	const std::string module_path = opts.plugin.empty() ? LENSFOLD_CONVERT_MODULE : opts.plugin;
	std::error_code ec;
	if (!fs::is_regular_file(module_path, ec)) {
		report("lensfold plug-in not found: " + module_path + " (build it, or give --plugin PATH)");
		return exit_environment;
	}
	std::string data_path = opts.data.empty() ? find_data_dir(module_path) : opts.data;
	if (data_path.empty()) {
		report("no data directory with fisheye.effect found for " + module_path + "; give --data DIR");
		return exit_environment;
	}
	// An empty path was refused above, before this call would have to resolve it.
	data_path = fs::absolute(data_path).string();
	if (const int status = host_load_module(fs::absolute(module_path).string(), data_path, error);
	    status != exit_ok) {
		report(error);
		return status;
	}
	// libobs returns null for an id that nobody registered, so this catches a module that loads
	// but is not this plug-in.
	if (!obs_source_get_display_name("lensfold")) {
		report(module_path + " registers no \"lensfold\" filter");
		return exit_environment;
	}

	// Owned here: each branch below releases it once, after its last use. The module must be
	// loaded by now, since both the settings' defaults and the filter belong to it.
	obs_data_t *settings = build_settings(opts.steps, files);
	if (opts.align_eyes) {
		const int status = align_eyes_of(opts, plan, settings);
		obs_data_release(settings);
		return status;
	}
	if (opts.detect_circles) {
		// Read before the settings are released; detect_circles needs nothing else from them.
		const bool swapped = obs_data_get_bool(settings, setting_key(setting_id::lenses_swapped));
		obs_data_release(settings);
		return detect_circles(plan.frames.front(), opts.allow_damaged, swapped);
	}

	if (opts.print_settings) {
		printf("%s\n", effective_settings_json(settings).c_str());
		obs_data_release(settings);
		return exit_ok;
	}

	obs_source_t *input = create_picture_source();
	obs_source_t *filter = obs_source_create_private("lensfold", "lensfold", settings);
	obs_data_release(settings);
	int status = exit_ok;
	// libobs can return a source even when the filter's own create function failed; its data is
	// then null, so both are tested.
	if (!filter || !obs_obj_get_data(filter)) {
		report("the lensfold filter could not be created: its effect " + data_path +
		       "/fisheye.effect failed to load (see libobs's messages above)");
		status = exit_environment;
	} else {
		// From here on the input's size and its rendering are those of the filtered picture.
		obs_source_filter_add(input, filter);
	}

	if (status == exit_ok && plan.video) {
		const frame &f = plan.frames.front();
		// Handed to convert_video with references to this function's variables, so it may only be
		// called while that call lasts. int(exit_ok) keeps both returns of one type, as a deduced
		// result needs.
		auto first_frame = [&] {
			if (opts.export_mesh.empty())
				return int(exit_ok);
			const int exported = export_mesh(filter, opts.export_mesh, error);
			if (exported != exit_ok)
				report(error);
			else
				printf("%s\n", opts.export_mesh.c_str());
			fflush(stdout);
			return exported;
		};
		status = convert_video(opts, f.input, f.output, input, filter, first_frame);
	}

	progress bar;
	// Shown only when stderr is a terminal, so that a redirected log gets no progress bar.
	bar.shown = plan.sequence && !opts.quiet && isatty(STDERR_FILENO);
	const bool stdout_shared = isatty(STDOUT_FILENO);
	std::vector<uint8_t> rgba;
	bool directories_made = false;
	// Passed over for a video, which is finished by now, and after a failure. One source and one
	// filter serve all the frames, so the settings apply to the whole sequence.
	for (size_t i = 0; i < plan.frames.size() && status == exit_ok && !plan.video; i++) {
		const frame &f = plan.frames[i];
		std::string warning;
		if (!show_picture(input, f.input, opts.allow_damaged, warning, error)) {
			progress_clear(bar);
			report(error);
			status = exit_input;
			break;
		}
		if (!warning.empty()) {
			progress_clear(bar);
			report("warning: " + warning);
		}
		/* libobs applies a new picture size to the filter at its next tick, and refills the
		 * filter's render target once per tick. */
		if (!wait_ticks(2)) {
			report("libobs's video thread stopped ticking");
			status = exit_failed;
			break;
		}
		const uint32_t width = obs_source_get_width(input), height = obs_source_get_height(input);
		// Checked before rendering, which needs a real size. The width and height may differ from
		// the input picture's, as the filter sets them.
		if (!width || !height) {
			progress_clear(bar);
			report("the filter made an empty picture of " + f.input +
			       " (is the \"detail\" setting one of \"1\" to \"6\"?)");
			status = exit_failed;
			break;
		}
		// One mesh serves the whole run. It is exported once the first picture has been shown and
		// ticked, and before the test for an output, so it is written even if no picture is.
		if (i == 0 && !opts.export_mesh.empty()) {
			status = export_mesh(filter, opts.export_mesh, error);
			if (status != exit_ok) {
				report(error);
				break;
			}
			printf("%s\n", opts.export_mesh.c_str());
			fflush(stdout);
		}
		// A run may ask for the mesh alone; such a frame is loaded but neither rendered nor
		// written.
		if (f.output.empty())
			continue;

		if (!render_source(input, width, height, rgba)) {
			progress_clear(bar);
			report("reading the rendered picture of " + f.input + " back failed");
			status = exit_failed;
			break;
		}
		const std::vector<uint8_t> png = encode_png(rgba.data(), width, height);
		/* Made only now, so that a run that fails earlier leaves no empty directory behind. */
		if (!directories_made && !create_output_directories(plan, error)) {
			progress_clear(bar);
			report(error);
			status = exit_output;
			break;
		}
		// Keeps later frames from repeating the step, and tells the end of this function that
		// there may be directories to remove.
		directories_made = true;
		// An empty error stands for success. When encoding gave nothing, no write is tried and the
		// output name stays untouched.
		error = png.empty() ? "PNG encoding failed" : write_file_atomically(f.output, png);
		if (!error.empty()) {
			progress_clear(bar);
			report("cannot write " + f.output + ": " + error);
			status = exit_output;
			break;
		}
		// With both streams on a terminal, the path would otherwise be printed into the bar's
		// line.
		if (stdout_shared)
			progress_clear(bar);
		printf("%s\n", f.output.c_str());
		// Flushed for each frame, so that a reader on a pipe learns of a picture as soon as it is
		// complete.
		fflush(stdout);
		progress_update(bar, i + 1, plan.frames.size());
	}
	progress_finish(bar);
	if (status != exit_ok && directories_made)
		remove_empty_new_directories(plan);

	// Tests the pointer and not the status, because a filter without data is still a reference to
	// give back. It is detached before the input goes.
	if (filter) {
		obs_source_filter_remove(input, filter);
		obs_source_release(filter);
	}
	obs_source_release(input);
	return status;
}

} // namespace

int main(int argc, char **argv)
{
	/* Before any other thread exists, so that all of them leave the signals to its thread. */
	interrupt_start();

	convert_options opts;
	std::string error;
	if (!parse_arguments(argc, argv, opts, error)) {
		report(error);
		return exit_usage;
	}
	if (opts.help) {
		fputs(usage_text("lensfold-convert").c_str(), stdout);
		return exit_ok;
	}
	// This mode and the joining of segments end here, before main opens a display or starts
	// libobs.
	if (opts.inject_metadata)
		return inject_metadata(opts);
	if (!opts.concat.empty())
		return concat_segments(opts);
	if (opts.in_place) {
		report("--in-place goes with --inject-metadata");
		return exit_usage;
	}
	// Completed before the path is used, so that the check, the search for stale temporaries and
	// the export see the same final name.
	if (!opts.export_mesh.empty())
		opts.export_mesh += lensfold::mesh_extension_for(opts.export_mesh.c_str());
	if (opts.input.empty() && !opts.print_settings) {
		report("no input given (see --help)");
		return exit_usage;
	}
	// A mesh, printed settings, detected circles and aligned eyes are results in themselves and
	// need no -o.
	if (opts.output.empty() && opts.export_mesh.empty() && !opts.print_settings && !opts.detect_circles &&
	    !opts.align_eyes) {
		report("no output given: use -o OUTPUT (see --help)");
		return exit_usage;
	}

	// One entry for each step that names a file, in the order of opts.steps. Each return below
	// this point has to call release_files first.
	std::vector<obs_data_t *> files;
	auto release_files = [&] {
		for (obs_data_t *f : files)
			obs_data_release(f);
	};
	// The files are read before anything is started, so a bad one ends the run early. Steps that
	// set a single value are left for build_settings.
	for (const settings_step &step : opts.steps) {
		if (!step.setting) {
			std::vector<std::string> warnings;
			obs_data_t *f = read_settings_file(step.file, error, warnings);
			for (const std::string &w : warnings)
				report("warning: " + w);
			if (!f) {
				report(error);
				release_files();
				return exit_usage;
			}
			files.push_back(f);
		}
	}

	frame_plan plan;
	// Printing the settings without an input leaves the plan empty, with no frames and no video.
	if (!opts.print_settings || !opts.input.empty()) {
		if (const int status = plan_frames(opts.input, opts.output, opts.force, plan, error);
		    status != exit_ok) {
			report(error);
			release_files();
			return status;
		}
	}
	if (!plan.gaps.empty()) {
		std::string missing;
		for (const std::string &g : plan.gaps)
			missing += (missing.empty() ? "" : ", ") + g;
		if (opts.strict) {
			report("the sequence " + opts.input + " has gaps: frames " + missing + " are missing");
			release_files();
			return exit_input;
		}
		report("warning: the sequence " + opts.input + " has gaps: frames " + missing +
		       " are missing (--strict makes this an error)");
	}
	if (!opts.export_mesh.empty()) {
		if (const int status = check_mesh_path(opts.export_mesh, plan, opts.force, error); status != exit_ok) {
			report(error);
			release_files();
			return status;
		}
	}

	// Has to come before the display is opened and libobs starts: a forked child keeps only the
	// calling thread and would share the display's connection. With -1 this process goes on, a
	// child with opts narrowed to its own part and with its own copy of files to release.
	if (const int status = run_segments(opts, plan); status >= 0) {
		release_files();
		return status;
	}

	void *display = open_x_display(error);
	if (!display) {
		report(error);
		release_files();
		return exit_environment;
	}
	watch_x_display();

	/* What runs killed while writing these files left. */
	std::vector<std::string> outputs = {opts.export_mesh};
	// Names may be empty here, for a mesh that was not asked for or a frame without an output.
	for (const frame &f : plan.frames)
		outputs.push_back(f.output);
	for (const std::string &stale : remove_stale_temporaries(outputs))
		report("notice: removed " + stale + ", left by a run that was stopped");

	// Set up before host_start, so that messages from libobs's start are caught as well.
	capture_log(opts.verbose);
	// Stands as the result when libobs does not start; otherwise run replaces it.
	int status = exit_environment;
	if (host_start(display, error))
		status = run(opts, plan, files);
	else
		report(error);
	// The settings are released while libobs is still up, and the display is closed only after
	// libobs, which was started on it, has stopped. host_stop is also called after a failed start.
	release_files();
	host_stop();
	close_x_display(display);
	return status;
}
