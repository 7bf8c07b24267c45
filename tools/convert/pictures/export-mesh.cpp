/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "export-mesh.h"
#include "headless-obs.h"
#include "options.h"
#include "report.h"

#include <obs.hpp>

#include <cstdio>
#include <cstring>
#include <filesystem>

namespace {

/* Through the procedure "export_mesh" that reports the outcome. */
int write_mesh(obs_source_t *filter, const std::string &path, std::string &error)
{
	// Only the path is set here; obs_source_update merges it into the filter's settings and leaves
	// the others as they are.
	OBSDataAutoRelease change = obs_data_create();
	obs_data_set_string(change, setting_key(setting_id::mesh_export_path), path.c_str());
	obs_source_update(filter, change);
	// libobs defers a video source's update to a tick, so the procedure called before that could
	// still see the old path.
	wait_ticks(2);

	calldata_t cd;
	calldata_init(&cd);
	const bool called = proc_handler_call(obs_source_get_proc_handler(filter), "export_mesh", &cd);
	// Reads as 0 when the procedure set no error, and must be read before calldata_free. The value
	// is an errno code, as strerror below expects.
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
	// With the error code passed in, a failed lookup counts as no file instead of throwing.
	std::error_code ec;
	if (!std::filesystem::is_regular_file(path, ec)) {
		error = "the filter wrote no mesh to " + path;
		return exit_failed;
	}
	return exit_ok;
}

} // namespace

int export_mesh(obs_source_t *filter, const std::string &path)
{
	std::string error;
	const int status = write_mesh(filter, path, error);
	if (status != exit_ok) {
		report(error);
		return status;
	}
	printf("%s\n", path.c_str());
	// Flushed so that a program reading stdout through a pipe gets the path at once.
	fflush(stdout);
	return exit_ok;
}
