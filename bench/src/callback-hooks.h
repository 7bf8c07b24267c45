/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* Counts what a filter's own callbacks allocate: its video_tick and video_render in the
 * registered description of one source are replaced by wrappers that count the heap calls made
 * on the calling thread during each call (when malloc-count is preloaded). Reads libobs's
 * private source record, so valid only under the libobs build it was compiled with. */

#include <obs.h>

#ifdef __cplusplus
extern "C" {
#endif

struct callback_counts {
	long long calls;
	long long heap_calls;       /* malloc and friends on the calling thread during the callback */
	long long input_heap_calls; /* of heap_calls, those made while the input drew itself */
};

void hook_filter_callbacks(obs_source_t *filter);
void read_callback_counts(struct callback_counts *tick, struct callback_counts *render);

/* The input marks its own drawing so that the render callback's count can leave it out. */
void note_input_draw_begin(void);
void note_input_draw_end(void);

/* Heap calls so far, in the process and on this thread; -1 without the preload. */
long long heap_calls_total(void);
long long heap_calls_thread(void);

#ifdef __cplusplus
}
#endif
