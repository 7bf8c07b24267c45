/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The converter's CPU engine alone, without decoding or encoding: the filter's table for an input
 * size and settings (through its procedure "remap_table", in the real libobs), the plan made from
 * it, then frames of synthetic 4:2:0 planes resampled. Prints one JSON object per case: the plan's
 * build time, wall and process CPU milliseconds per frame (median of --rounds rounds of --frames
 * frames), CPU nanoseconds per output pixel, the MiB of taps the plan keeps, the process's heap
 * calls per frame while frames run (with malloc-count preloaded; -1 without), and a digest of the
 * last frame's output planes (FNV-1a, 64 bits), so that builds can be compared for the same
 * output (--write FILE: those planes, raw, one after another).
 *
 * --plan table (the default) makes the plan from the per-pixel table, its taps made once; grid
 * makes it from the filter's mapping grid, as the converter does, the taps derived from the grid
 * band by band in every frame; turned is grid with new nodes every frame (a stabilised
 * conversion: the grid's nodes for a view turned a little further each frame, their making
 * counted in the frame's time).
 *
 * usage: lensfold-remap-engine-bench --size WxH [--sampling fast|balanced|sharp] [--bits 8|10]
 *        [--frames N] [--rounds N] [--detail N] [--threads N (0: one per core)]
 *        [--plan table|grid|turned] [--write FILE] */

#include "bench-host.h"
#include "callback-hooks.h"
#include "remap-engine.h"
#include "thread-pool.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

double cpu_seconds()
{
	timespec t;
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
	return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

uint64_t fnv1a(uint64_t h, const std::vector<uint8_t> &bytes)
{
	for (const uint8_t b : bytes)
		h = (h ^ b) * 0x100000001b3ull;
	return h;
}

double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
	uint32_t width = 3840, height = 1920;
	std::string sampling = "fast", plan_kind = "table", write;
	int bits = 8, frames = 20, rounds = 5, detail = 1;
	unsigned threads = 0;
	for (int i = 1; i + 1 < argc; i += 2) {
		const std::string name = argv[i], value = argv[i + 1];
		if (name == "--size" && sscanf(value.c_str(), "%ux%u", &width, &height) == 2)
			continue;
		if (name == "--sampling")
			sampling = value;
		else if (name == "--bits")
			bits = atoi(value.c_str());
		else if (name == "--frames")
			frames = atoi(value.c_str());
		else if (name == "--rounds")
			rounds = atoi(value.c_str());
		else if (name == "--threads")
			threads = unsigned(atoi(value.c_str()));
		else if (name == "--write")
			write = value;
		else if (name == "--detail")
			detail = atoi(value.c_str());
		else if (name == "--plan" && (value == "table" || value == "grid" || value == "turned"))
			plan_kind = value;
		else
			return bench_host::usage(
				argv[0],
				"usage: %s --size WxH [--sampling S] [--bits 8|10] [--frames N] "
				"[--rounds N] [--detail N] [--threads N] [--plan table|grid|turned] [--write FILE]\n");
	}
	bench_host::options opts;
	if (!bench_host::start(opts))
		return 1;
	obs_source_t *input =
		bench_host::create_input(width, height, std::vector<uint8_t>(size_t(width) * height * 4, 128));
	obs_source_t *filter = bench_host::add_filter(input, R"({"sampling":")" + sampling + R"(","detail":")" +
								     std::to_string(detail) + R"("})");
	if (!filter)
		return 1;
	bench_host::wait_ticks(3);

	const double build0 = bench_host::now_seconds();
	const bool from_grid = plan_kind != "table";
	std::vector<lensfold::remap_table_entry> table;
	lensfold::remap_table_request r{};
	lensfold::mapping_grid grid{};
	std::vector<float> nodes;
	if (from_grid) {
		grid = bench_host::mapping_grid(filter, width, height);
		if (grid.error) {
			fprintf(stderr, "mapping_grid failed: %s\n", strerror(grid.error));
			return 1;
		}
		nodes.resize(lensfold::mapping_grid_node_floats(grid));
		lensfold::fill_mapping_grid_nodes(grid, nodes.data(), nullptr);
		r.width = grid.width;
		r.height = grid.height;
		r.sampling = grid.sampling;
	} else {
		r = bench_host::remap_table(filter, width, height, table);
		if (r.error) {
			fprintf(stderr, "remap_table failed: %s\n", strerror(r.error));
			return 1;
		}
	}
	const double table_seconds = bench_host::now_seconds() - build0;
	/* libobs's own threads (its video thread ticks, llvmpipe's) would count in the process's CPU
	 * time and heap calls: it stops before the frames run. */
	bench_host::release_filtered(input, filter);
	bench_host::stop();

	const int bytes = bits > 8 ? 2 : 1;
	const uint32_t cw = (width + 1) / 2, ch = (height + 1) / 2;
	const uint32_t ocw = (r.width + 1) / 2, och = (r.height + 1) / 2;
	std::vector<uint8_t> in_planes[3], out_planes[3];
	in_planes[0].resize(size_t(width) * height * bytes);
	in_planes[1].resize(size_t(cw) * ch * bytes);
	in_planes[2].resize(size_t(cw) * ch * bytes);
	for (int p = 0; p < 3; p++)
		for (size_t i = 0; i < in_planes[p].size(); i++)
			in_planes[p][i] = uint8_t((i * 2654435761u) >> 27) & (bytes == 2 && i % 2 ? 0x03 : 0xff);
	out_planes[0].resize(size_t(r.width) * r.height * bytes);
	out_planes[1].resize(size_t(ocw) * och * bytes);
	out_planes[2].resize(size_t(ocw) * och * bytes);
	remap_engine::plan_options o{};
	o.input_width = width;
	o.input_height = height;
	o.bits = bits;
	o.sampling = r.sampling;
	o.threads = threads;
	o.turning = plan_kind == "turned";
	o.input_strides[0] = ptrdiff_t(width) * bytes;
	o.input_strides[1] = o.input_strides[2] = ptrdiff_t(cw) * bytes;
	const double plan0 = bench_host::now_seconds();
	remap_engine::plan *plan = from_grid ? remap_engine::make_grid_plan(grid, nodes.data(), o)
					     : remap_engine::make_plan(table.data(), r.width, r.height, r.regions, o);
	const double plan_seconds = bench_host::now_seconds() - plan0;
	std::vector<lensfold::remap_table_entry>().swap(table);
	remap_engine::picture in{}, out{};
	in.planes[0] = {in_planes[0].data(), o.input_strides[0]};
	in.planes[1] = {in_planes[1].data(), o.input_strides[1]};
	in.planes[2] = {in_planes[2].data(), o.input_strides[1]};
	out.planes[0] = {out_planes[0].data(), ptrdiff_t(r.width) * bytes};
	out.planes[1] = {out_planes[1].data(), ptrdiff_t(ocw) * bytes};
	out.planes[2] = {out_planes[2].data(), ptrdiff_t(ocw) * bytes};

	/* A turned frame: the view rolled by a fraction of a degree more each frame, as a stabilised
	 * path's corrections are. */
	uint32_t turns = 0;
	const auto turn = [&] {
		if (plan_kind != "turned")
			return;
		const double a = 0.001 * double(++turns % 100);
		const float roll[9] = {
			float(std::cos(a)), float(-std::sin(a)), 0, float(std::sin(a)), float(std::cos(a)), 0, 0, 0, 1};
		lensfold::fill_mapping_grid_nodes(grid, nodes.data(), roll);
		remap_engine::set_plan_grid(plan, nodes.data());
	};
	turn();
	remap_engine::run_plan(plan, in, out); /* warm-up: pages touched, threads started */
	std::vector<double> wall, cpu;
	wall.reserve(size_t(rounds));
	cpu.reserve(size_t(rounds));
	long long heap = 0;
	for (int k = 0; k < rounds; k++) {
		const long long heap0 = heap_calls_total();
		const double w0 = bench_host::now_seconds(), c0 = cpu_seconds();
		for (int f = 0; f < frames; f++) {
			turn();
			remap_engine::run_plan(plan, in, out);
		}
		wall.push_back((bench_host::now_seconds() - w0) / frames);
		cpu.push_back((cpu_seconds() - c0) / frames);
		heap = heap0 < 0 ? -1 : heap + heap_calls_total() - heap0;
	}
	const double pixels = double(r.width) * r.height;
	uint64_t digest = 0xcbf29ce484222325ull;
	for (const std::vector<uint8_t> &plane : out_planes)
		digest = fnv1a(digest, plane);
	if (FILE *f = write.empty() ? nullptr : fopen(write.c_str(), "wb")) {
		for (const std::vector<uint8_t> &plane : out_planes)
			fwrite(plane.data(), 1, plane.size(), f);
		fclose(f);
	}
	printf("{\"size\":\"%ux%u\",\"out\":\"%ux%u\",\"sampling\":\"%s\",\"plan\":\"%s\",\"bits\":%d,\"detail\":%d,\"threads\":%u,"
	       "\"table_ms\":%.1f,\"plan_ms\":%.1f,\"wall_ms\":%.2f,\"cpu_ms\":%.2f,\"cpu_ns_per_pixel\":%.2f,"
	       "\"taps_mib\":%.1f,\"heap_calls_per_frame\":%.2f,\"output_digest\":\"%016llx\"}\n",
	       width, height, r.width, r.height, sampling.c_str(), plan_kind.c_str(), bits, detail,
	       threads ? threads : remap_engine::usable_cores(), table_seconds * 1e3, plan_seconds * 1e3,
	       median(wall) * 1e3, median(cpu) * 1e3, median(cpu) * 1e9 / pixels,
	       double(remap_engine::kept_tap_bytes(plan)) / (1 << 20),
	       heap < 0 ? -1.0 : double(heap) / (double(frames) * rounds), (unsigned long long)digest);
	remap_engine::free_plan(plan);
	return 0;
}
