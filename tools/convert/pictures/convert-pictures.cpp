/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "convert-pictures.h"
#include "atomic-file.h"
#include "export-mesh.h"
#include "headless-obs.h"
#include "png-write.h"
#include "progress.h"
#include "report.h"

#include <cstdio>
#include <unistd.h>

namespace {

struct picture_run {
	const convert_options &opts;
	const frame_plan &plan;
	obs_source_t *source;
	obs_source_t *filter;
	progress bar;
	bool directories_made = false;
	std::vector<uint8_t> rgba;

	/* What ends the run: the progress line cleared first, so that the message stands alone. */
	int fail(int status, const std::string &message)
	{
		progress_clear(bar);
		report(message);
		return status;
	}
};

/* Shows frame i's picture and waits until the filter has taken it. */
int show_frame(picture_run &r, const frame &f, uint32_t &width, uint32_t &height)
{
	std::string warning, error;
	if (const int status = show_picture(r.source, f.input, r.opts.allow_damaged, warning, error); status != exit_ok)
		return r.fail(status, error);
	if (!warning.empty()) {
		progress_clear(r.bar);
		report("warning: " + warning);
	}
	/* libobs applies a new picture size to the filter at its next tick, and refills the filter's
	 * render target once per tick. */
	if (!wait_ticks(2))
		return r.fail(exit_failed, "libobs's video thread stopped ticking");
	width = obs_source_get_width(r.source);
	height = obs_source_get_height(r.source);
	if (!width || !height)
		return r.fail(exit_failed, "the filter made an empty picture of " + f.input +
						   " (is the \"detail\" setting one of \"1\" to \"6\"?)");
	return exit_ok;
}

/* Renders the filtered picture and writes it to f's output. */
int write_frame(picture_run &r, const frame &f, uint32_t width, uint32_t height)
{
	if (!render_source(r.source, width, height, r.rgba))
		return r.fail(exit_failed, "reading the rendered picture of " + f.input + " back failed");
	const std::vector<uint8_t> png = encode_png(r.rgba.data(), width, height);
	/* Made only now, so that a run that fails earlier leaves no empty directory behind. */
	std::string error;
	if (const int status = r.directories_made ? exit_ok : create_output_directories(r.plan, error);
	    status != exit_ok)
		return r.fail(status, error);
	r.directories_made = true;
	error = png.empty() ? "PNG encoding failed" : write_file_atomically(f.output, png);
	if (!error.empty())
		return r.fail(exit_output, "cannot write " + f.output + ": " + error);
	return exit_ok;
}

int convert_frames(picture_run &r)
{
	const bool stdout_shared = isatty(STDOUT_FILENO);
	for (size_t i = 0; i < r.plan.frames.size(); i++) {
		const frame &f = r.plan.frames[i];
		uint32_t width = 0, height = 0;
		if (const int status = show_frame(r, f, width, height); status != exit_ok)
			return status;
		if (i == 0 && !r.opts.export_mesh.empty()) {
			if (const int status = export_mesh(r.filter, r.opts.export_mesh); status != exit_ok)
				return status;
		}
		if (f.output.empty())
			continue;
		if (const int status = write_frame(r, f, width, height); status != exit_ok)
			return status;
		if (stdout_shared)
			progress_clear(r.bar);
		printf("%s\n", f.output.c_str());
		fflush(stdout);
		progress_update(r.bar, i + 1, r.plan.frames.size());
	}
	return exit_ok;
}

} // namespace

int convert_pictures(const convert_options &opts, const frame_plan &plan, obs_source_t *source, obs_source_t *filter)
{
	picture_run r{opts, plan, source, filter, {}, false, {}};
	progress_start(r.bar, opts.quiet || !plan.sequence);
	const int status = convert_frames(r);
	progress_finish(r.bar);
	if (status != exit_ok && r.directories_made)
		remove_empty_new_directories(plan);
	return status;
}
