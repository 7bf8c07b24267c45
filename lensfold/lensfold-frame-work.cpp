/* SPDX-License-Identifier: GPL-2.0-or-later */
/* A button's measurement of one frame: the read-back on the graphics thread, the thread the
 * measurement runs on, and its results set through the host. */

#include "lensfold-frame-work.h"
#include "lensfold.h"
#include "lensfold-color.h"

#include <util/threading.h>

#include <cstring>

namespace lensfold {

namespace {

struct frame_job {
	obs_weak_source_t *source;
	uint8_t *rgba;
	uint32_t width, height, stride;
	frame_measure measure;
};

void *run_job(void *data)
{
	auto *job = static_cast<frame_job *>(data);
	if (obs_source_t *source = obs_weak_source_get_source(job->source)) {
		job->measure(source, {job->rgba, job->width, job->height, job->stride});
		obs_source_release(source);
	}
	bfree(job->rgba);
	obs_weak_source_release(job->source);
	bfree(job);
	return nullptr;
}

/* The texture as 8-bit sRGB RGBA rows in memory from bmalloc (the caller frees it), a float
 * picture brought to SDR first; null when the device cannot read it back. */
uint8_t *read_back_rgba(lensfold_data *filter, gs_texture_t *texture, uint32_t &width, uint32_t &height,
			uint32_t &stride)
{
	/* The measurements read 8-bit sRGB: a float picture is brought to SDR first. */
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

} // namespace

void request_frame_work(frame_work &work)
{
	os_atomic_set_bool(&work.requested, true);
}

bool take_frame_request(frame_work &work)
{
	if (!os_atomic_load_bool(&work.requested))
		return false;
	os_atomic_set_bool(&work.requested, false);
	return true;
}

void start_frame_work(lensfold_data *filter, frame_work &work, gs_texture_t *texture, frame_measure measure)
{
	/* One measurement at a time; the earlier one ends within moments. */
	if (work.running) {
		pthread_join(work.thread, nullptr);
		work.running = false;
	}
	uint32_t width = 0, height = 0, stride = 0;
	uint8_t *rgba = read_back_rgba(filter, texture, width, height, stride);
	if (!rgba)
		return;
	auto *job = static_cast<frame_job *>(bzalloc(sizeof(frame_job)));
	job->rgba = rgba;
	job->source = obs_source_get_weak_source(filter->context);
	job->width = width;
	job->height = height;
	job->stride = stride;
	job->measure = measure;
	if (pthread_create(&work.thread, nullptr, run_job, job) == 0) {
		work.running = true;
	} else {
		obs_weak_source_release(job->source);
		bfree(job->rgba);
		bfree(job);
	}
}

void end_frame_work(frame_work &work)
{
	if (!work.running)
		return;
	/* The measurement's own release of the filter can be the last one, and destroy the filter
	 * on that thread: it cannot wait for itself, and ends right after. */
	if (pthread_equal(pthread_self(), work.thread))
		pthread_detach(work.thread);
	else
		pthread_join(work.thread, nullptr);
	work.running = false;
}

void set_through_host(obs_source_t *source, obs_data_t *values)
{
	obs_source_update(source, values);
	obs_data_release(values);
	obs_source_update_properties(source);
}

} // namespace lensfold
