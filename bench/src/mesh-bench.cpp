/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The filter's pure per-frame functions, timed with Google Benchmark: the size rule, the eye
 * lattice and its triangulation, and both eyes' mesh as the render path builds it every frame
 * (without the vertex buffer, which needs a graphics context). Linked from the filter's own
 * objects, so this is the shipped code. */

#include "lensfold-detail.h"
#include "lensfold-mesh.h"
#include "lensfold-remap.h"

#include <benchmark/benchmark.h>

#include <array>
#include <vector>

using namespace lensfold;

namespace {

/* Stereo 3840 x 1920 at each detail level: output and core sizes, core angle. */
struct level_sizes {
	int32_t out_width, out_height, core_width, core_height;
	float core_angle;
};
constexpr std::array<level_sizes, 6> levels = {{
	{3840, 1920, 3840, 1920, 180.0f},
	{3360, 1680, 1920, 960, 90.0f},
	{2880, 1440, 1920, 960, 90.0f},
	{2592, 1296, 1920, 960, 90.0f},
	{2592, 1296, 1280, 640, 60.0f},
	{2192, 1104, 1280, 640, 60.0f},
}};

void scaled_length_all_levels(benchmark::State &state)
{
	int32_t base = 1920;
	for (auto _ : state) {
		for (size_t i = 0; i < detail_level_count; i++) {
			benchmark::DoNotOptimize(base);
			const detail_level &l = detail_levels[i];
			benchmark::DoNotOptimize(scaled_length(base, l.core_scale, false));
			benchmark::DoNotOptimize(scaled_length(base, l.output_scale, i != 0));
		}
	}
	state.SetItemsProcessed(state.iterations() * int64_t(detail_level_count) * 2);
}
BENCHMARK(scaled_length_all_levels);

void build_lattice(benchmark::State &state)
{
	level_sizes s = levels[size_t(state.range(0))];
	for (auto _ : state) {
		benchmark::DoNotOptimize(s);
		eye_lattice l = build_eye_lattice(s.core_angle, s.out_width, s.out_height, s.core_width, s.core_height,
						  true, false);
		benchmark::DoNotOptimize(l);
	}
}
BENCHMARK(build_lattice)->DenseRange(0, 5)->ArgName("level_index");

void triangulate(benchmark::State &state)
{
	const level_sizes &s = levels[1];
	eye_lattice l =
		build_eye_lattice(s.core_angle, s.out_width, s.out_height, s.core_width, s.core_height, true, false);
	std::array<vec3, eye_vertex_count> points;
	std::array<vec2, eye_vertex_count> uvs;
	for (auto _ : state) {
		benchmark::DoNotOptimize(l);
		benchmark::DoNotOptimize(triangulate_eye(l, points.data(), uvs.data()));
		benchmark::ClobberMemory();
	}
}
BENCHMARK(triangulate);

/* What fill_eye_mesh computes per frame for stereo: the lattice, the left eye, the shifted copy
 * and the right eye, into arrays shaped like the vertex buffer's. */
void both_eyes(benchmark::State &state)
{
	level_sizes s = levels[size_t(state.range(0))];
	std::array<vec3, mesh_vertex_count> points;
	std::array<vec2, mesh_vertex_count> uvs;
	for (auto _ : state) {
		benchmark::DoNotOptimize(s);
		eye_lattice l = build_eye_lattice(s.core_angle, s.out_width, s.out_height, s.core_width, s.core_height,
						  true, false);
		const int32_t written = triangulate_eye(l, points.data(), uvs.data());
		for (vec2 &p : l.positions)
			p.x += right_eye_shift(s.out_width, s.out_height, false);
		triangulate_eye(l, points.data() + written, uvs.data() + written);
		benchmark::ClobberMemory();
	}
}
BENCHMARK(both_eyes)->Arg(0)->Arg(5)->ArgName("level_index");

/* One eye's remap, as a settings change rebuilds it (twice for stereo), at the grid size of a
 * 1920-high input and of a small one; the projection and a turned lens cost alike. */
void remap_eye(benchmark::State &state)
{
	const uint32_t size = remap_grid_size(float(state.range(0)));
	std::vector<float> texels(size_t(size) * size * 4);
	remap_lens lens = {};
	lens.uv_scale = {0.5f, 1.0f};
	lens.uv_offset = {0.25f, 0.5f};
	lens.fov = 3.1415927f;
	lens.rotation = 0.1f;
	for (auto _ : state) {
		fill_remap_eye(texels.data(), size_t(size) * 4, size, lens, int32_t(state.range(1)));
		benchmark::DoNotOptimize(texels.data());
	}
	state.SetItemsProcessed(state.iterations() * int64_t(size) * size);
}
BENCHMARK(remap_eye)
	->Args({1920, 0})
	->Args({1920, 2})
	->Args({256, 0})
	->ArgNames({"input_height", "projection"})
	->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
