/* SPDX-License-Identifier: GPL-2.0-or-later */
/* "Detect lens circles" on the property sheet: the filter's input is read back once on the
 * graphics thread, the circles are fitted on a thread of their own, and the six circle settings
 * go back through the host, which delivers them to update() like any other change. */

#include "lensfold-circle-detect.h"
#include "lensfold.h"
#include "lensfold-frame-work.h"
#include "lens-circles.h"
#include "settings-table.h"

namespace lensfold {

namespace {

void fit_circles(obs_source_t *source, const work_frame &frame)
{
	const lens_circles_found in_halves = find_lens_circles(frame.rgba, frame.width, frame.height, frame.stride);
	obs_data_t *settings = obs_source_get_settings(source);
	const bool swapped = obs_data_get_bool(settings, setting_key(setting_id::lenses_swapped));
	obs_data_release(settings);
	const lens_circles_found found = circles_per_lens(in_halves, swapped);
	if (!found.found) {
		blog(LOG_WARNING, "[Lensfold] Couldn't detect lens circles: %s", found.reason.c_str());
		return;
	}
	obs_data_t *circles = obs_data_create();
	obs_data_set_double(circles, setting_key(setting_id::left_center_x), found.left.center_x);
	obs_data_set_double(circles, setting_key(setting_id::left_center_y), found.left.center_y);
	obs_data_set_double(circles, setting_key(setting_id::left_diameter), found.left.diameter);
	obs_data_set_double(circles, setting_key(setting_id::right_center_x), found.right.center_x);
	obs_data_set_double(circles, setting_key(setting_id::right_center_y), found.right.center_y);
	obs_data_set_double(circles, setting_key(setting_id::right_diameter), found.right.diameter);
	set_through_host(source, circles);
	blog(LOG_INFO,
	     "[Lensfold] Detected lens circles in %ux%u: left centre %.4f, %.4f diameter %.4f; "
	     "right centre %.4f, %.4f diameter %.4f%s",
	     frame.width, frame.height, found.left.center_x, found.left.center_y, found.left.diameter,
	     found.right.center_x, found.right.center_y, found.right.diameter,
	     swapped ? " (lenses swapped: the left lens is the right half's circle)" : "");
}

} // namespace

void take_detection_frame(lensfold_data *filter, gs_texture_t *texture)
{
	if (take_frame_request(filter->detection))
		start_frame_work(filter, filter->detection, texture, fit_circles);
}

} // namespace lensfold
