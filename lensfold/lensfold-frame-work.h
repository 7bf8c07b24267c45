/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* The sheet's buttons that measure the picture ("Detect lens circles", "Align eyes"): the click
 * asks for the next frame, the render reads it back once on the graphics thread, and the
 * measurement runs on a thread of its own, setting what it finds through the host. */

#include <obs-module.h>

#include <cstdint>
#include <pthread.h>

namespace lensfold {

struct lensfold_data;

/* One button's measurement: asked for by the click, started by the next render, running on
 * thread. One at a time. */
struct frame_work {
	volatile bool requested;
	bool running;
	pthread_t thread;
};

/* The frame read back: 8-bit sRGB RGBA rows, row 0 at the top. */
struct work_frame {
	const uint8_t *rgba;
	uint32_t width, height, stride;
};

/* The measurement, on its own thread, with the filter's source held for the call; not called
 * when the filter is being destroyed, as nothing is then left to update. */
using frame_measure = void (*)(obs_source_t *source, const work_frame &frame);

/* The click: the next render takes the frame. Any thread. */
void request_frame_work(frame_work &work);

/* Whether a frame was asked for, taking the request. Graphics thread. */
bool take_frame_request(frame_work &work);

/* Reads the texture back and starts measure on it, after the earlier measurement has ended.
 * Graphics thread. */
void start_frame_work(lensfold_data *filter, frame_work &work, gs_texture_t *texture, frame_measure measure);

/* Waits for a measurement still running; the filter's destroy() calls it. */
void end_frame_work(frame_work &work);

/* Sets the values through the host, which delivers them to update() like any other change, and
 * asks the open sheet to reload them (the frontend takes the signal to its own thread), so that
 * no click on a spin box writes an old value back over a measured one. Releases values. */
void set_through_host(obs_source_t *source, obs_data_t *values);

} // namespace lensfold
