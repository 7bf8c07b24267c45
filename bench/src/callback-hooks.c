/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "callback-hooks.h"

#include <obs-internal.h>

#include <dlfcn.h>

/* One pair for the whole process, so only one filter can be hooked at a time. */
static void (*original_tick)(void *data, float seconds);
static void (*original_render)(void *data, gs_effect_t *effect);
static struct callback_counts tick_counts, render_counts;
static long long input_begin;
/* Only grows; hooked_render() takes the difference across one call. */
static long long input_total;

typedef long long (*count_fn)(void);

/* Looked up once: a failing dlsym allocates its error message, which would count itself. */
static count_fn find(const char *name, count_fn *slot, int *looked)
{
	/* Marked as looked up even when the symbol is missing, so a null result is kept and dlsym
	   isn't tried again. */
	if (!*looked) {
		*slot = (count_fn)dlsym(RTLD_DEFAULT, name);
		*looked = 1;
	}
	return *slot;
}

long long heap_calls_total(void)
{
	static count_fn f;
	static int looked;
	return find("malloc_count_total", &f, &looked) ? f() : -1;
}

long long heap_calls_thread(void)
{
	static count_fn f;
	static int looked;
	return find("malloc_count_thread", &f, &looked) ? f() : -1;
}

void note_input_draw_begin(void)
{
	input_begin = heap_calls_thread();
}

void note_input_draw_end(void)
{
	/* Without the preload both readings are -1 and this adds 0. Begin and end must come in pairs
	   on one thread, as there is a single start value and the counter belongs to the thread. */
	input_total += heap_calls_thread() - input_begin;
}

/* video_tick runs on libobs's video thread and video_render on the rendering thread; neither
 * overlaps itself, so plain counters per callback suffice. */
static void hooked_tick(void *data, float seconds)
{
	const long long heap = heap_calls_thread();
	original_tick(data, seconds);
	tick_counts.heap_calls += heap_calls_thread() - heap;
	tick_counts.calls++;
}

static void hooked_render(void *data, gs_effect_t *effect)
{
	const long long heap = heap_calls_thread();
	const long long input = input_total;
	original_render(data, effect);
	render_counts.heap_calls += heap_calls_thread() - heap;
	/* With 12 heap calls in a render, 5 of them from the input, heap_calls grows by 12 and this by
	   5, leaving 7 for the filter. */
	render_counts.input_heap_calls += input_total - input;
	render_counts.calls++;
}

void hook_filter_callbacks(obs_source_t *filter)
{
	/* Saved before being replaced, since the wrappers call through these pointers unconditionally:
	   the filter must have both callbacks. Hooking it twice would save the wrappers as their own
	   originals and recurse without end. */
	original_tick = filter->info.video_tick;
	original_render = filter->info.video_render;
	filter->info.video_tick = hooked_tick;
	filter->info.video_render = hooked_render;
}

void read_callback_counts(struct callback_counts *tick, struct callback_counts *render)
{
	*tick = tick_counts;
	*render = render_counts;
}
