/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Steady-state frames of the filter in the real libobs, for measuring its CPU work and its
 * allocations per frame.
 *
 * Each frame waits for a video tick (which calls the filter's video_tick), then renders the input
 * with the filter into a target of the output size (the filter's video_render) and waits for the
 * GPU. For every case (input format and detail level) some warm-up frames run first: they create
 * the vertex buffer, the render targets and the driver's compiled shaders.
 *
 *   --mode callgrind  run under valgrind --tool=callgrind --collect-atstart=no with
 *                     --toggle-collect on the two callbacks: the counters are zeroed after the
 *                     warm-up and dumped after the measured frames, one dump per case, named after
 *                     the case.
 *   --mode alloc      counts libobs's live allocations (bnum_allocs) before and after the
 *                     measured frames and, with malloc-count preloaded, the heap calls of the whole
 *                     process and those made inside the filter's two callbacks. One JSON object
 *                     per case. */

#include "bench-host.h"
#include "callback-hooks.h"

#include <valgrind/callgrind.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

struct config {
	std::string mode = "alloc";
	uint32_t width = 3840, height = 1920;
	int frames = 60;
	int warmup = 5;
	uint32_t fps = 60;
	std::vector<std::pair<std::string, int>> cases = {{"fisheye", 1}, {"fisheye", 6}, {"erp", 1}, {"2D", 1}};
};

/* "fisheye-1,erp-1": input format and detail level of each case. */
std::vector<std::pair<std::string, int>> parse_cases(const std::string &s)
{
	std::vector<std::pair<std::string, int>> out;
	size_t start = 0;
	while (start < s.size()) {
		size_t end = s.find(',', start);
		if (end == std::string::npos)
			end = s.size();
		const std::string item = s.substr(start, end - start);
		const size_t dash = item.rfind('-');
		if (dash != std::string::npos)
			out.emplace_back(item.substr(0, dash), std::stoi(item.substr(dash + 1)));
		start = end + 1;
	}
	return out;
}

bool parse(int argc, char **argv, config *c)
{
	for (int i = 1; i + 1 < argc; i += 2) {
		const std::string key = argv[i], value = argv[i + 1];
		if (key == "--mode")
			c->mode = value;
		else if (key == "--size")
			sscanf(value.c_str(), "%ux%u", &c->width, &c->height);
		else if (key == "--frames")
			c->frames = std::stoi(value);
		else if (key == "--warmup")
			c->warmup = std::stoi(value);
		else if (key == "--fps")
			c->fps = uint32_t(std::stoi(value));
		else if (key == "--cases")
			c->cases = parse_cases(value);
		else
			return false;
	}
	return (c->mode == "alloc" || c->mode == "callgrind") && !c->cases.empty();
}

std::vector<uint8_t> picture(uint32_t w, uint32_t h)
{
	std::vector<uint8_t> rgba(size_t(w) * h * 4);
	for (size_t i = 0; i < rgba.size(); i++)
		rgba[i] = (i % 4 == 3) ? 255 : uint8_t(i * 7);
	return rgba;
}

std::string settings(const std::string &format, int level)
{
	return std::string(R"({"vformat":")") + format + R"(","sformat":")" + (format == "2D" ? "mono" : "stereo") +
	       R"(","detail":")" + std::to_string(level) + R"("})";
}

void frame(gs_texrender_t *target, obs_source_t *input)
{
	bench_host::wait_ticks(1);
	std::this_thread::sleep_for(std::chrono::milliseconds(2));
	obs_enter_graphics();
	bench_host::render_source(target, input, obs_source_get_width(input), obs_source_get_height(input));
	bench_host::gpu_finish();
	obs_leave_graphics();
}

} // namespace

int main(int argc, char **argv)
{
	config c;
	if (!parse(argc, argv, &c))
		return bench_host::usage(
			argv[0], "usage: %s --mode alloc|callgrind [--size WxH] [--frames N] [--warmup N] [--fps N]\n"
				 "          [--cases FORMAT-LEVEL,...]\n");
	bench_host::options opts;
	opts.fps = c.fps;
	if (!bench_host::start(opts))
		return 1;

	obs_source_t *input = bench_host::create_input(c.width, c.height, picture(c.width, c.height));
	obs_source_t *filter = bench_host::add_filter(input, settings(c.cases[0].first, c.cases[0].second));
	if (!filter)
		return 1;
	if (c.mode == "alloc")
		hook_filter_callbacks(filter);
	obs_enter_graphics();
	gs_texrender_t *target = gs_texrender_create(GS_RGBA, GS_ZS_NONE);
	obs_leave_graphics();

	for (const auto &[format, level] : c.cases) {
		const std::string name = format + "-d" + std::to_string(level);
		bench_host::update_filter(filter, settings(format, level));
		bench_host::wait_ticks(3);
		for (int i = 0; i < c.warmup; i++)
			frame(target, input);

		if (c.mode == "callgrind") {
			CALLGRIND_ZERO_STATS;
			for (int i = 0; i < c.frames; i++)
				frame(target, input);
			CALLGRIND_DUMP_STATS_AT(name.c_str());
			fprintf(stderr, "cpu-frames: %s: %d frames measured\n", name.c_str(), c.frames);
			continue;
		}

		callback_counts tick0, render0, tick1, render1;
		read_callback_counts(&tick0, &render0);
		const long live0 = bnum_allocs();
		const long long heap0 = heap_calls_total(), thread0 = heap_calls_thread();
		for (int i = 0; i < c.frames; i++)
			frame(target, input);
		const long long heap1 = heap_calls_total(), thread1 = heap_calls_thread();
		const long live1 = bnum_allocs();
		read_callback_counts(&tick1, &render1);

		const bool counted = heap0 >= 0;
		const double n = c.frames;
		printf("{\"case\":\"%s\",\"in_width\":%u,\"in_height\":%u,\"frames\":%d,\"bnum_allocs_before\":%ld,"
		       "\"bnum_allocs_after\":%ld,\"heap_counted\":%s,\"process_heap_calls_per_frame\":%.2f,"
		       "\"render_thread_heap_calls_per_frame\":%.2f,"
		       "\"tick\":{\"calls\":%lld,\"heap_calls\":%lld},"
		       "\"render\":{\"calls\":%lld,\"heap_calls\":%lld,\"input_draw_heap_calls\":%lld}}\n",
		       name.c_str(), c.width, c.height, c.frames, live0, live1, counted ? "true" : "false",
		       counted ? double(heap1 - heap0) / n : -1.0, counted ? double(thread1 - thread0) / n : -1.0,
		       tick1.calls - tick0.calls, tick1.heap_calls - tick0.heap_calls, render1.calls - render0.calls,
		       render1.heap_calls - render0.heap_calls, render1.input_heap_calls - render0.input_heap_calls);
		fflush(stdout);
	}

	obs_enter_graphics();
	gs_texrender_destroy(target);
	obs_leave_graphics();
	bench_host::release_filtered(input, filter);
	const long left = bench_host::stop();
	if (left)
		fprintf(stderr, "cpu-frames: libobs reports %ld allocations left after shutdown\n", left);
	return 0;
}
