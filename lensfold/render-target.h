/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* Where the filter finds the picture that obs_source_process_filter_begin() has just drawn. */

#include <obs.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Decides once, at module load, whether the running libobs is the exact build whose private
 * source record this module was compiled against; logs when it is not. */
void choose_render_target_path(void);

/* True when the filter's own render target may be read from libobs's source record. */
bool render_target_is_readable(void);

/* Pure check: a libobs reporting this version string and API version has the layout the
 * module was built for. */
bool libobs_build_matches(const char *running_version, uint32_t running_api_version);

/* The texture of the filter's render target, read from the source record. Only valid when
 * render_target_is_readable(). */
gs_texture_t *filter_render_target_texture(obs_source_t *filter);

/* The filter's target, as obs_filter_get_target() gives it. libobs asks for the filter's colour
 * space before every frame and the render asks again; where the record is readable the target
 * is read from it, so that an SDR frame makes no public call beyond those of its drawing. */
obs_source_t *filter_target_for_color(obs_source_t *filter);

#ifdef __cplusplus
}
#endif
