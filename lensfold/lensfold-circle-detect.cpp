/* "Detect lens circles" on the property sheet: the filter's input is read back once on the
 * graphics thread, the circles are fitted on a thread of their own, and the six circle settings
 * go back through the host, which delivers them to update() like any other change. */

#include "lensfold-circle-detect.h"
#include "lensfold.h"
#include "lensfold-color.h"
#include "lens-circles.h"
#include "settings-table.h"

#include <util/threading.h>

#include <cstring>

namespace lensfold {

namespace {

struct detection {
	obs_weak_source_t *source;
	uint8_t *rgba;
	uint32_t width, height, stride;
};

void *fit_circles(void *data)
{
	auto *job = static_cast<detection *>(data);
	const lens_circles_found in_halves = find_lens_circles(job->rgba, job->width, job->height, job->stride);
	bfree(job->rgba);

	/* Gone when the filter is being destroyed: then nothing is left to update. */
	obs_source_t *source = obs_weak_source_get_source(job->source);
	bool swapped = false;
	if (source) {
		obs_data_t *settings = obs_source_get_settings(source);
		swapped = obs_data_get_bool(settings, setting_key(setting_id::lenses_swapped));
		obs_data_release(settings);
	}
	const lens_circles_found found = circles_per_lens(in_halves, swapped);
	if (source && found.found) {
		obs_data_t *circles = obs_data_create();
		obs_data_set_double(circles, setting_key(setting_id::left_center_x), found.left.center_x);
		obs_data_set_double(circles, setting_key(setting_id::left_center_y), found.left.center_y);
		obs_data_set_double(circles, setting_key(setting_id::left_diameter), found.left.diameter);
		obs_data_set_double(circles, setting_key(setting_id::right_center_x), found.right.center_x);
		obs_data_set_double(circles, setting_key(setting_id::right_center_y), found.right.center_y);
		obs_data_set_double(circles, setting_key(setting_id::right_diameter), found.right.diameter);
		obs_source_update(source, circles);
		obs_data_release(circles);
		blog(LOG_INFO,
		     "[Lensfold] Detected lens circles in %ux%u: left centre %.4f, %.4f diameter %.4f; "
		     "right centre %.4f, %.4f diameter %.4f%s",
		     job->width, job->height, found.left.center_x, found.left.center_y, found.left.diameter,
		     found.right.center_x, found.right.center_y, found.right.diameter,
		     swapped ? " (lenses swapped: the left lens is the right half's circle)" : "");
		/* The open property sheet shows the values it was built with: it reloads them (the
		 * frontend takes the signal to its own thread), so that no click on a spin box writes
		 * an old value back over the detected one. */
		obs_source_update_properties(source);
	} else if (source) {
		blog(LOG_WARNING, "[Lensfold] Couldn't detect lens circles: %s", found.reason.c_str());
	}
	obs_source_release(source);
	obs_weak_source_release(job->source);
	bfree(job);
	return nullptr;
}

} // namespace

void request_circle_detection(lensfold_data *filter)
{
	os_atomic_set_bool(&filter->detect_requested, true);
}

uint8_t *read_back_rgba(lensfold_data *filter, gs_texture_t *texture, uint32_t &width, uint32_t &height,
			uint32_t &stride)
{
	/* The fit reads 8-bit sRGB: a float picture is brought to SDR first. */
	gs_texrender_t *sdr = nullptr;
	if (gs_texture_get_color_format(texture) != GS_RGBA) {
		sdr = sdr_detection_copy(texture, filter->frame_space);
		texture = sdr ? gs_texrender_get_texture(sdr) : nullptr;
	}
	width = texture ? gs_texture_get_width(texture) : 0;
	height = texture ? gs_texture_get_height(texture) : 0;
	gs_stagesurf_t *stage = width && height ? gs_stagesurface_create(width, height, GS_RGBA) : nullptr;
	if (!stage) {
		gs_texrender_destroy(sdr);
		return nullptr;
	}
	gs_stage_texture(stage, texture);
	gs_texrender_destroy(sdr);
	uint8_t *data = nullptr;
	uint32_t linesize = 0;
	uint8_t *rgba = nullptr;
	if (gs_stagesurface_map(stage, &data, &linesize)) {
		rgba = static_cast<uint8_t *>(bmalloc(size_t(linesize) * height));
		memcpy(rgba, data, size_t(linesize) * height);
		gs_stagesurface_unmap(stage);
	}
	gs_stagesurface_destroy(stage);
	stride = linesize;
	return rgba;
}

void take_detection_frame(lensfold_data *filter, gs_texture_t *texture)
{
	if (!os_atomic_load_bool(&filter->detect_requested))
		return;
	os_atomic_set_bool(&filter->detect_requested, false);
	/* One fit at a time; the earlier one ends within moments. */
	if (filter->detect_running) {
		pthread_join(filter->detect_thread, nullptr);
		filter->detect_running = false;
	}

	uint32_t width = 0, height = 0, stride = 0;
	uint8_t *rgba = read_back_rgba(filter, texture, width, height, stride);
	if (!rgba)
		return;
	auto *job = static_cast<detection *>(bzalloc(sizeof(detection)));
	job->rgba = rgba;
	job->source = obs_source_get_weak_source(filter->context);
	job->width = width;
	job->height = height;
	job->stride = stride;
	if (pthread_create(&filter->detect_thread, nullptr, fit_circles, job) == 0) {
		filter->detect_running = true;
	} else {
		obs_weak_source_release(job->source);
		bfree(job->rgba);
		bfree(job);
	}
}

void end_circle_detection(lensfold_data *filter)
{
	if (!filter->detect_running)
		return;
	/* The fit's own release of the filter can be the last one, and destroy the filter on that
	 * thread: it cannot wait for itself, and ends right after. */
	if (pthread_equal(pthread_self(), filter->detect_thread))
		pthread_detach(filter->detect_thread);
	else
		pthread_join(filter->detect_thread, nullptr);
	filter->detect_running = false;
}

} // namespace lensfold
