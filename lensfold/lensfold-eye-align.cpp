/* "Align eyes" on the property sheet: the filter's input is read back once on the graphics
 * thread, the eyes' vertical disparity measured on a thread of its own with the lens settings of
 * that moment, and the six orientation settings go back through the host, which delivers them to
 * update() like any other change; the sheet is then rebuilt to show them. */

#include "lensfold-eye-align.h"
#include "lensfold.h"
#include "lensfold-circle-detect.h"
#include "eye-align.h"

#include <util/threading.h>

namespace lensfold {

namespace {

struct alignment_job {
	obs_weak_source_t *source;
	uint8_t *rgba;
	uint32_t width, height, stride;
};

void *measure(void *data)
{
	auto *job = static_cast<alignment_job *>(data);
	/* Gone when the filter is being destroyed: then nothing is left to update. */
	obs_source_t *source = obs_weak_source_get_source(job->source);
	if (source) {
		obs_data_t *settings = obs_source_get_settings(source);
		eye_align_share share = eye_align_share::split;
		const eye_align_lenses lenses =
			lenses_from_settings([&](const char *key) { return obs_data_get_double(settings, key); },
					     [&](const char *key) { return obs_data_get_string(settings, key); },
					     [&](const char *key) { return obs_data_get_bool(settings, key); }, share);
		obs_data_release(settings);
		const eye_align_picture picture = {job->rgba, job->width, job->height, job->stride, 4};
		const eye_alignment a = align_eyes(picture, lenses, share);
		if (a.found) {
			obs_data_t *turns = obs_data_create();
			for (const eye_turn_setting &t : orientation_settings(a))
				obs_data_set_double(turns, t.key, t.degrees);
			obs_source_update(source, turns);
			obs_data_release(turns);
			obs_source_update_properties(source);
			blog(LOG_INFO,
			     "[Lensfold] Aligned the eyes in %ux%u: %s; now left yaw %.3f, pitch %.3f, roll %.3f, "
			     "right yaw %.3f, pitch %.3f, roll %.3f degrees",
			     job->width, job->height, eye_alignment_summary(a).c_str(), a.left.yaw_degrees,
			     a.left.pitch_degrees, a.left.roll_degrees, a.right.yaw_degrees, a.right.pitch_degrees,
			     a.right.roll_degrees);
		} else {
			blog(LOG_WARNING, "[Lensfold] Couldn't align the eyes: %s", a.reason.c_str());
		}
	}
	bfree(job->rgba);
	obs_source_release(source);
	obs_weak_source_release(job->source);
	bfree(job);
	return nullptr;
}

} // namespace

/* The measurement needs the picture, which only the render sees: the next frame starts it. */
bool align_eyes_clicked(obs_properties_t *, obs_property_t *, void *data)
{
	if (auto *filter = static_cast<lensfold_data *>(data))
		os_atomic_set_bool(&filter->align_requested, true);
	return false;
}

void take_alignment_frame(lensfold_data *filter, gs_texture_t *texture)
{
	if (!os_atomic_load_bool(&filter->align_requested))
		return;
	os_atomic_set_bool(&filter->align_requested, false);
	/* The render thread runs update(), so the layout fields are current here. */
	if (filter->input_erp || filter->input_2d || filter->mono) {
		blog(LOG_WARNING, "[Lensfold] Couldn't align the eyes: the filter is not set for fisheye stereo input");
		return;
	}
	/* One measurement at a time; the earlier one ends within a second. */
	if (filter->align_running) {
		pthread_join(filter->align_thread, nullptr);
		filter->align_running = false;
	}
	uint32_t width = 0, height = 0, stride = 0;
	uint8_t *rgba = read_back_rgba(filter, texture, width, height, stride);
	if (!rgba)
		return;
	auto *job = static_cast<alignment_job *>(bzalloc(sizeof(alignment_job)));
	job->rgba = rgba;
	job->source = obs_source_get_weak_source(filter->context);
	job->width = width;
	job->height = height;
	job->stride = stride;
	if (pthread_create(&filter->align_thread, nullptr, measure, job) == 0) {
		filter->align_running = true;
	} else {
		obs_weak_source_release(job->source);
		bfree(job->rgba);
		bfree(job);
	}
}

void end_eye_alignment(lensfold_data *filter)
{
	if (!filter->align_running)
		return;
	/* The measurement's own release of the filter can be the last one, and destroy the filter
	 * on that thread: it cannot wait for itself, and ends right after. */
	if (pthread_equal(pthread_self(), filter->align_thread))
		pthread_detach(filter->align_thread);
	else
		pthread_join(filter->align_thread, nullptr);
	filter->align_running = false;
}

} // namespace lensfold
