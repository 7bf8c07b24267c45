/* SPDX-License-Identifier: GPL-2.0-or-later */
/* libobs 29 has no public call that returns the texture obs_source_process_filter_begin()
 * filled. Its private source record holds it as filter_texrender, but that record's layout
 * belongs to one libobs build: read it only under the build this module was compiled with,
 * and otherwise let the renderer copy the picture through the public API. */

#include "render-target.h"

/* obs-internal.h uses "private" as a field name, so this file must stay C. */
#include <obs-internal.h>

#include <string.h>

/* The build identity to expect; a test build of the module overrides it to run the public path. */
#ifndef LENSFOLD_BUILT_OBS_VERSION
#define LENSFOLD_BUILT_OBS_VERSION OBS_VERSION
#endif

static bool readable;

bool libobs_build_matches(const char *running_version, uint32_t running_api_version)
{
	return running_version && strcmp(running_version, LENSFOLD_BUILT_OBS_VERSION) == 0 &&
	       running_api_version == LIBOBS_API_VER;
}

void choose_render_target_path(void)
{
	readable = libobs_build_matches(obs_get_version_string(), obs_get_version());
	if (!readable)
		blog(LOG_INFO,
		     "[Lensfold] libobs %s is not the build %s this module was compiled against: "
		     "copying the filter input through the public API",
		     obs_get_version_string(), LENSFOLD_BUILT_OBS_VERSION);
}

bool render_target_is_readable(void)
{
	return readable;
}

gs_texture_t *filter_render_target_texture(obs_source_t *filter)
{
	return gs_texrender_get_texture(filter->filter_texrender);
}

obs_source_t *filter_target_for_color(obs_source_t *filter)
{
	return readable ? filter->filter_target : obs_filter_get_target(filter);
}
