/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The CPU engine's plan and its loops. Positions follow the table's convention on every plane:
 * a plane's pixel k spans k .. k + 1, its centre at k + 0.5. Chroma sample i of 4:2:0 lies at
 * luma 2i + 0.5 across with "left" siting (MPEG-2 and H.264's default), at 2i + 1 with "centre"
 * siting, and at 2j + 1 down for both; so an input position X (luma) is X / 2 + 0.25 or X / 2 in
 * chroma, Y / 2 down, and an output chroma sample takes the mean of the table's entries at the
 * luma pixels around its site (two above each other, or four). 4:2:2 is subsampled across alone,
 * as 4:2:0 is across; 4:4:4 not at all, its chroma on luma's grid. */

#include "remap-engine.h"
#include "thread-pool.h"

#include "mapping-grid.h"
#include "vector-compare.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace remap_engine {

namespace {

/* Fast: the top-left texel of the bilinear quad and the weights of the right and lower ones,
 * in 256ths, with the pixel's coverage in 256ths. */
struct tap {
	int32_t offset; /* samples from the plane's start */
	uint8_t fx, fy;
	uint16_t coverage;
};

/* Balanced and Sharp: the centre's texel (the top-left of its bilinear quad) and where in it the
 * position lies, the side taps' share (Sharp: faded in with the footprint's length), the coverage
 * in 256ths, and whether the centre's 4 x 4 texels reach past the region (then clamped texel by
 * texel: 1 + the region; 0 inside). The side taps are an array of their own, beside: Sharp reads
 * them only where their share is not 0, so that the centre of each eye streams 12 bytes per
 * sample rather than 28. */
struct footprint {
	int32_t base;
	uint16_t fx, fy; /* 65536ths */
	uint16_t coverage;
	uint8_t blend; /* 255ths */
	uint8_t clamp;
};

/* A footprint's two side taps, as Fast's, either way along its major axis. */
struct side_taps {
	tap at[2];
};

/* One output row's taps, wherever they are kept: Fast's, or the footprints and their side taps;
 * wide: every tap's quad (Fast's, or the side taps' of footprints) can be read four samples wide
 * (the vector loops' loads), which only the input's last samples cannot. */
struct row_taps {
	tap *taps;
	footprint *prints;
	side_taps *sides;
	bool wide;
};

/* A region as a plane's taps see it: positions held within lo..hi, texels within first..last. */
struct plane_region {
	float lo_x, lo_y, hi_x, hi_y;
	int32_t first_x, first_y, last_x, last_y;
};

struct plane_plan {
	uint32_t width, height; /* the output plane */
	uint32_t in_width, in_height;
	ptrdiff_t in_stride; /* samples */
	uint32_t black;
	/* Every row's taps, for a plan made from a per-pixel table (a grid plan derives each band's
	 * as its frame runs, and has none). Left uninitialised when made: the bands fill their own
	 * rows, on every core, the pages coming in where they are first written rather than all in
	 * the thread that makes the plan. */
	std::unique_ptr<tap[]> taps;
	std::unique_ptr<footprint[]> prints;
	std::unique_ptr<side_taps[]> sides; /* one per footprint */
	std::vector<uint8_t> wide_rows;     /* row_taps's wide, per row */
	plane_region regions[2];
};

struct task_range {
	uint8_t plane; /* 0 luma, 1 Cb, 2 Cr */
	uint32_t first_row, end_row;
};

/* A band of a grid plan's frame: output chroma rows first_row .. end_row - 1, each with the luma
 * rows it sits on. */
struct band_range {
	uint32_t first_row, end_row;
};

/* Two rows of the grid's points (mapping_grid_points) in a thread's buffers, for the rows of a
 * turned plan's mapping: row y's entries take row y's points and row y + 1's, which the next
 * row takes again. */
struct point_rows {
	std::unique_ptr<double[]> positions; /* x, y and rho of each row */
	std::unique_ptr<uint8_t[]> owners;   /* eye and triangle of each row */
	lensfold::grid_row_points rows[2];
	uint32_t held[2];

	void make(uint32_t width)
	{
		positions.reset(new double[6 * size_t(width)]);
		owners.reset(new uint8_t[4 * size_t(width)]);
		for (size_t k = 0; k < 2; k++) {
			double *d = positions.get() + 3 * k * width;
			uint8_t *o = owners.get() + 2 * k * width;
			rows[k] = {d, d + width, d + 2 * size_t(width), o, o + width};
		}
	}

	/* Row y's points and (below, unless y is the last row) row y + 1's, each made unless held. */
	void pair(const lensfold::mapping_grid &g, const float *nodes, uint32_t y,
		  const lensfold::grid_row_points *&here, const lensfold::grid_row_points *&below)
	{
		const bool last = y + 1 >= g.height;
		int a = held[0] == y ? 0 : held[1] == y ? 1 : -1;
		int b = last ? -1 : held[0] == y + 1 ? 0 : held[1] == y + 1 ? 1 : -1;
		if (a < 0) {
			a = b == 0 ? 1 : 0;
			lensfold::mapping_grid_points(g, nodes, y, rows[a]);
			held[a] = y;
		}
		if (!last && b < 0) {
			b = 1 - a;
			lensfold::mapping_grid_points(g, nodes, y + 1, rows[b]);
			held[b] = y + 1;
		}
		here = &rows[a];
		below = last ? nullptr : &rows[b];
	}
};

/* What a thread of the pool derives a grid plan's band into, made with the plan and kept in
 * cache from row to row: the two luma rows of the mapping that the plane rows are made from, one
 * luma row's taps, the chroma rows' taps (two where the output halves the input's chroma rows),
 * Cr's apart, and two rows of input-precision samples for the output's rounding or filtering. */
struct band_buffers {
	std::unique_ptr<lensfold::remap_table_entry[]> mapping;
	std::unique_ptr<tap[]> taps;
	std::unique_ptr<footprint[]> prints;
	std::unique_ptr<side_taps[]> sides;
	std::unique_ptr<uint16_t[]> scratch;
	point_rows points; /* a turned plan's */
	row_taps luma, chroma[2], cr[2];
};

} // namespace

struct plan {
	plan_options options;
	plane_plan luma, chroma;
	/* Cr's own taps, for input whose Cr rows lie apart otherwise than Cb's (cr_apart). */
	plane_plan cr;
	bool cr_apart = false;
	std::vector<task_range> tasks;
	/* Output chroma subsampled further than the input's (4:4:4 or 4:2:2 into 4:2:0): the chroma
	 * plans sample at the input's subsampling, filtered down by these factors into the output's
	 * chroma_width x chroma_height. */
	subsampling down{1, 1};
	uint32_t chroma_width = 0, chroma_height = 0;
	/* With fewer output bits than input bits or subsampled chroma: two rows of input-precision
	 * samples per task, each task's rows made there and then rounded or filtered into the output. */
	std::vector<uint16_t> scratch;
	/* Made from a mapping grid: its description and nodes. Turning (bands), every frame's bands
	 * derive their taps from them as they run, each thread into its buffers; else the taps are
	 * derived once and kept, stale until the next frame derives them (the first, or one after
	 * new nodes). */
	bool from_grid = false, stale = false;
	lensfold::mapping_grid grid{};
	std::vector<float> nodes;
	std::vector<band_range> bands;
	std::vector<band_buffers> buffers; /* one per thread of the pool */
	uint32_t width = 0, height = 0;
	plan_options sampled{}; /* the chroma planes' plans are made for */
	thread_pool pool;
	const picture *in = nullptr;
	const picture *out = nullptr;
};

namespace {

plane_region region_in_plane(const lensfold::remap_table_region &r, double scale_x, double scale_y, uint32_t w,
			     uint32_t h)
{
	plane_region p;
	p.lo_x = float(r.x0 * scale_x + 0.5);
	p.lo_y = float(r.y0 * scale_y + 0.5);
	p.hi_x = std::max(float(r.x1 * scale_x - 0.5), p.lo_x);
	p.hi_y = std::max(float(r.y1 * scale_y - 0.5), p.lo_y);
	p.first_x = std::clamp(int32_t(std::floor(p.lo_x - 0.5f)), 0, int32_t(w) - 1);
	p.first_y = std::clamp(int32_t(std::floor(p.lo_y - 0.5f)), 0, int32_t(h) - 1);
	p.last_x = std::clamp(int32_t(std::floor(p.hi_x - 0.5f)), p.first_x, int32_t(w) - 1);
	p.last_y = std::clamp(int32_t(std::floor(p.hi_y - 0.5f)), p.first_y, int32_t(h) - 1);
	return p;
}

/* Whether rows take the hand-written AVX2 loops: where the CPU has it, unless use_vector_loops()
 * turned them off. */
bool has_avx2 = __builtin_cpu_supports("avx2");

/* The entry for a plane's output sample, in that plane's own units. */
struct sample_site {
	double x, y, major_x, major_y, coverage;
	uint32_t region;
};

/* lround() of a value that is not negative, without the library call. */
inline long round_up_half(double x)
{
	return long(x + 0.5);
}

uint16_t to_256ths(double coverage)
{
	return uint16_t(round_up_half(std::clamp(coverage, 0.0, 1.0) * 256.0));
}

tap make_tap(const sample_site &s, const plane_plan &p)
{
	const plane_region &r = p.regions[s.region];
	const double x = std::clamp(s.x, double(r.lo_x), double(r.hi_x)) - 0.5;
	const double y = std::clamp(s.y, double(r.lo_y), double(r.hi_y)) - 0.5;
	int32_t ix = int32_t(std::floor(x)), iy = int32_t(std::floor(y));
	int32_t fx = int32_t(round_up_half((x - ix) * 256.0)), fy = int32_t(round_up_half((y - iy) * 256.0));
	if (fx == 256) {
		ix++;
		fx = 0;
	}
	if (fy == 256) {
		iy++;
		fy = 0;
	}
	/* The quad's right and lower texels must exist; at the plane's last ones the weight moves onto
	 * them instead (255 of 256). */
	const int32_t max_x = std::max(int32_t(p.in_width) - 2, 0), max_y = std::max(int32_t(p.in_height) - 2, 0);
	if (ix > max_x) {
		ix = max_x;
		fx = p.in_width > 1 ? 255 : 0;
	}
	if (iy > max_y) {
		iy = max_y;
		fy = p.in_height > 1 ? 255 : 0;
	}
	tap t;
	t.offset = int32_t(iy * p.in_stride + ix);
	t.fx = uint8_t(std::min(fx, 255));
	t.fy = uint8_t(std::min(fy, 255));
	t.coverage = s.coverage > 0.0 ? to_256ths(s.coverage) : 0;
	return t;
}

footprint make_footprint(const sample_site &s, const plane_plan &p, int32_t sampling, side_taps &sides)
{
	const double len = std::sqrt(s.major_x * s.major_x + s.major_y * s.major_y);
	const double reach = std::min(std::max(len - 1.0, 0.0) * 0.5, len / 3.0) / std::max(len, 1.0);
	const double off_x = s.major_x * reach, off_y = s.major_y * reach;
	const plane_region &r = p.regions[s.region];
	const double x = std::clamp(s.x, double(r.lo_x), double(r.hi_x)) - 0.5;
	const double y = std::clamp(s.y, double(r.lo_y), double(r.hi_y)) - 0.5;
	const int32_t ix = int32_t(std::floor(x)), iy = int32_t(std::floor(y));
	footprint f;
	f.base = int32_t(iy * p.in_stride + ix);
	f.fx = uint16_t(std::min(round_up_half((x - ix) * 65536.0), 65535l));
	f.fy = uint16_t(std::min(round_up_half((y - iy) * 65536.0), 65535l));
	/* Balanced's centre is a bilinear tap, Sharp's the 4 x 4 texels around it. */
	const bool sharp = sampling == lensfold::remap_table_sharp;
	const int32_t reach_lo = sharp ? 1 : 0, reach_hi = sharp ? 2 : 1;
	const bool inside = ix - reach_lo >= r.first_x && ix + reach_hi <= r.last_x && iy - reach_lo >= r.first_y &&
			    iy + reach_hi <= r.last_y;
	f.clamp = inside ? 0 : uint8_t(1 + s.region);
	f.coverage = to_256ths(s.coverage);
	const double blend = sharp ? std::clamp((len - 1.5) * 2.0, 0.0, 1.0) : 1.0;
	f.blend = uint8_t(round_up_half(blend * 255.0));
	if (!f.blend) {
		/* Not read, or (in a vector group beside a footprint that blends) read and weighted by 0:
		 * the plane's first texel, which every plane has. */
		sides.at[0] = sides.at[1] = tap{0, 0, 0, 0};
		return f;
	}
	sample_site side = s;
	side.x = s.x - off_x;
	side.y = s.y - off_y;
	sides.at[0] = make_tap(side, p);
	side.x = s.x + off_x;
	side.y = s.y + off_y;
	sides.at[1] = make_tap(side, p);
	return f;
}

/* Sites in lanes, for make_footprints4 and make_fast_taps4: written one at a time, read four at
 * a time once the batch is full, as a vector load of values stored one at a time a moment before
 * cannot take them from the store buffer, and waits for them to reach the cache. */
constexpr int batch_sites = 32;

struct site_batch {
	alignas(32) double x[batch_sites], y[batch_sites], major_x[batch_sites], major_y[batch_sites],
		coverage[batch_sites];
	alignas(16) int32_t region[batch_sites];

	void put(int k, const sample_site &s)
	{
		x[k] = s.x;
		y[k] = s.y;
		major_x[k] = s.major_x;
		major_y[k] = s.major_y;
		coverage[k] = s.coverage;
		region[k] = int32_t(s.region);
	}

	sample_site at(int k) const { return {x[k], y[k], major_x[k], major_y[k], coverage[k], uint32_t(region[k])}; }
};

/* A region's bounds in the lanes of four sites, each lane its site's region's (0 or 1). */
struct region4 {
	__m256d lo_x, lo_y, hi_x, hi_y;
	__m128i first_x, first_y, last_x, last_y;
};

__attribute__((target("avx2"))) inline __m256d pick4(float first, float second, __m256d in_second)
{
	return _mm256_blendv_pd(_mm256_set1_pd(double(first)), _mm256_set1_pd(double(second)), in_second);
}

__attribute__((target("avx2"))) inline __m128i pick4(int32_t first, int32_t second, __m128i in_second)
{
	return _mm_blendv_epi8(_mm_set1_epi32(first), _mm_set1_epi32(second), in_second);
}

__attribute__((target("avx2"))) inline region4 region_lanes(const plane_plan &p, __m128i region)
{
	const plane_region &a = p.regions[0], &b = p.regions[1];
	const __m128i second = _mm_cmpeq_epi32(region, _mm_set1_epi32(1));
	const __m256d wide = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(second));
	return {pick4(a.lo_x, b.lo_x, wide),         pick4(a.lo_y, b.lo_y, wide),
		pick4(a.hi_x, b.hi_x, wide),         pick4(a.hi_y, b.hi_y, wide),
		pick4(a.first_x, b.first_x, second), pick4(a.first_y, b.first_y, second),
		pick4(a.last_x, b.last_x, second),   pick4(a.last_y, b.last_y, second)};
}

/* long(v + 0.5) of values that are not negative and fit 32 bits, as round_up_half(). */
__attribute__((target("avx2"))) inline __m128i round_up_half4(__m256d v)
{
	return _mm256_cvttpd_epi32(_mm256_add_pd(v, _mm256_set1_pd(0.5)));
}

/* A comparison's four 64-bit lanes as 32-bit ones, all ones or none. */
__attribute__((target("avx2"))) inline __m128i mask_lanes4(__m256d m)
{
	const __m256i low =
		_mm256_permutevar8x32_epi32(_mm256_castpd_si256(m), _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6));
	return _mm256_castsi256_si128(low);
}

/* make_tap()'s texel and weights of four positions (its coverage is the footprint's). */
struct taps4 {
	alignas(16) int32_t offset[4], fx[4], fy[4];
};

__attribute__((target("avx2"))) inline void make_taps4(__m256d sx, __m256d sy, const region4 &r, const plane_plan &p,
						       taps4 &t)
{
	const __m256d half = _mm256_set1_pd(0.5), step = _mm256_set1_pd(256.0);
	const __m256d x = _mm256_sub_pd(lensfold::clamp4(sx, r.lo_x, r.hi_x), half);
	const __m256d y = _mm256_sub_pd(lensfold::clamp4(sy, r.lo_y, r.hi_y), half);
	const __m256d floor_x = _mm256_floor_pd(x), floor_y = _mm256_floor_pd(y);
	__m128i ix = _mm256_cvttpd_epi32(floor_x), iy = _mm256_cvttpd_epi32(floor_y);
	__m128i fx = round_up_half4(_mm256_mul_pd(_mm256_sub_pd(x, floor_x), step));
	__m128i fy = round_up_half4(_mm256_mul_pd(_mm256_sub_pd(y, floor_y), step));
	const __m128i whole = _mm_set1_epi32(256);
	const __m128i next_x = _mm_cmpeq_epi32(fx, whole), next_y = _mm_cmpeq_epi32(fy, whole);
	ix = _mm_sub_epi32(ix, next_x);
	iy = _mm_sub_epi32(iy, next_y);
	fx = _mm_andnot_si128(next_x, fx);
	fy = _mm_andnot_si128(next_y, fy);
	/* The quad's right and lower texels must exist: make_tap()'s last texels. */
	const int32_t max_x = std::max(int32_t(p.in_width) - 2, 0), max_y = std::max(int32_t(p.in_height) - 2, 0);
	const __m128i past_x = _mm_cmpgt_epi32(ix, _mm_set1_epi32(max_x));
	const __m128i past_y = _mm_cmpgt_epi32(iy, _mm_set1_epi32(max_y));
	ix = _mm_blendv_epi8(ix, _mm_set1_epi32(max_x), past_x);
	iy = _mm_blendv_epi8(iy, _mm_set1_epi32(max_y), past_y);
	fx = _mm_blendv_epi8(fx, _mm_set1_epi32(p.in_width > 1 ? 255 : 0), past_x);
	fy = _mm_blendv_epi8(fy, _mm_set1_epi32(p.in_height > 1 ? 255 : 0), past_y);
	const __m128i offset = _mm_add_epi32(_mm_mullo_epi32(iy, _mm_set1_epi32(int32_t(p.in_stride))), ix);
	_mm_store_si128(reinterpret_cast<__m128i *>(t.offset), offset);
	_mm_store_si128(reinterpret_cast<__m128i *>(t.fx), _mm_min_epi32(fx, _mm_set1_epi32(255)));
	_mm_store_si128(reinterpret_cast<__m128i *>(t.fy), _mm_min_epi32(fy, _mm_set1_epi32(255)));
}

/* make_tap() of four sites at once, each lane's tap equal to its one at a time bit for bit. */
__attribute__((target("avx2"), noinline)) void make_fast_taps4(const site_batch &s, int k0, const plane_plan &p,
							       tap *taps)
{
	const __m128i region = _mm_load_si128(reinterpret_cast<const __m128i *>(s.region + k0));
	const __m256d c = _mm256_load_pd(s.coverage + k0), zero = _mm256_setzero_pd();
	const __m128i coverage = _mm_and_si128(
		round_up_half4(_mm256_mul_pd(lensfold::clamp4(c, zero, _mm256_set1_pd(1.0)), _mm256_set1_pd(256.0))),
		mask_lanes4(_mm256_cmp_pd(c, zero, _CMP_GT_OQ)));
	alignas(16) int32_t covered[4];
	_mm_store_si128(reinterpret_cast<__m128i *>(covered), coverage);
	taps4 t;
	make_taps4(_mm256_load_pd(s.x + k0), _mm256_load_pd(s.y + k0), region_lanes(p, region), p, t);
	for (int k = 0; k < 4; k++)
		taps[k] = tap{t.offset[k], uint8_t(t.fx[k]), uint8_t(t.fy[k]), uint16_t(covered[k])};
}

/* make_footprint() of four sites at once, in the same double-precision operations (without fused
 * multiply-adds: the function is built for AVX2 alone), so that each lane's footprint and side
 * taps equal its one at a time bit for bit. */
__attribute__((target("avx2"), noinline)) void make_footprints4(const site_batch &s, int k0, const plane_plan &p,
								int32_t sampling, footprint *prints, side_taps *sides)
{
	const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0), half = _mm256_set1_pd(0.5);
	const __m256d mx = _mm256_load_pd(s.major_x + k0), my = _mm256_load_pd(s.major_y + k0);
	const __m256d sx = _mm256_load_pd(s.x + k0), sy = _mm256_load_pd(s.y + k0);
	const __m128i region = _mm_load_si128(reinterpret_cast<const __m128i *>(s.region + k0));
	const __m256d len = _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(mx, mx), _mm256_mul_pd(my, my)));
	const __m256d reach =
		_mm256_div_pd(lensfold::min4(_mm256_mul_pd(lensfold::max4(_mm256_sub_pd(len, one), zero), half),
					     _mm256_div_pd(len, _mm256_set1_pd(3.0))),
			      lensfold::max4(len, one));
	const __m256d off_x = _mm256_mul_pd(mx, reach), off_y = _mm256_mul_pd(my, reach);
	const region4 r = region_lanes(p, region);
	const __m256d x = _mm256_sub_pd(lensfold::clamp4(sx, r.lo_x, r.hi_x), half);
	const __m256d y = _mm256_sub_pd(lensfold::clamp4(sy, r.lo_y, r.hi_y), half);
	const __m256d floor_x = _mm256_floor_pd(x), floor_y = _mm256_floor_pd(y);
	const __m128i ix = _mm256_cvttpd_epi32(floor_x), iy = _mm256_cvttpd_epi32(floor_y);
	const __m256d fine = _mm256_set1_pd(65536.0);
	const __m128i most = _mm_set1_epi32(65535);
	const __m128i fx = _mm_min_epi32(round_up_half4(_mm256_mul_pd(_mm256_sub_pd(x, floor_x), fine)), most);
	const __m128i fy = _mm_min_epi32(round_up_half4(_mm256_mul_pd(_mm256_sub_pd(y, floor_y), fine)), most);
	const __m128i base = _mm_add_epi32(_mm_mullo_epi32(iy, _mm_set1_epi32(int32_t(p.in_stride))), ix);
	/* Balanced's centre is a bilinear tap, Sharp's the 4 x 4 texels around it. */
	const bool sharp = sampling == lensfold::remap_table_sharp;
	const __m128i reach_lo = _mm_set1_epi32(sharp ? 1 : 0), reach_hi = _mm_set1_epi32(sharp ? 2 : 1);
	const __m128i low_x = _mm_sub_epi32(ix, reach_lo), low_y = _mm_sub_epi32(iy, reach_lo);
	const __m128i high_x = _mm_add_epi32(ix, reach_hi), high_y = _mm_add_epi32(iy, reach_hi);
	const __m128i outside =
		_mm_or_si128(_mm_or_si128(_mm_cmpgt_epi32(r.first_x, low_x), _mm_cmpgt_epi32(high_x, r.last_x)),
			     _mm_or_si128(_mm_cmpgt_epi32(r.first_y, low_y), _mm_cmpgt_epi32(high_y, r.last_y)));
	const __m128i clamp = _mm_and_si128(outside, _mm_add_epi32(region, _mm_set1_epi32(1)));
	const __m256d c = _mm256_load_pd(s.coverage + k0);
	const __m128i coverage = round_up_half4(_mm256_mul_pd(lensfold::clamp4(c, zero, one), _mm256_set1_pd(256.0)));
	const __m256d blend =
		sharp ? lensfold::clamp4(_mm256_mul_pd(_mm256_sub_pd(len, _mm256_set1_pd(1.5)), _mm256_set1_pd(2.0)),
					 zero, one)
		      : one;
	const __m128i blend255 = round_up_half4(_mm256_mul_pd(blend, _mm256_set1_pd(255.0)));
	alignas(16) int32_t lanes[6][4];
	_mm_store_si128(reinterpret_cast<__m128i *>(lanes[0]), base);
	_mm_store_si128(reinterpret_cast<__m128i *>(lanes[1]), fx);
	_mm_store_si128(reinterpret_cast<__m128i *>(lanes[2]), fy);
	_mm_store_si128(reinterpret_cast<__m128i *>(lanes[3]), coverage);
	_mm_store_si128(reinterpret_cast<__m128i *>(lanes[4]), blend255);
	_mm_store_si128(reinterpret_cast<__m128i *>(lanes[5]), clamp);
	/* The side taps' coverage, make_tap()'s of the site's. */
	alignas(16) int32_t side_coverage[4];
	_mm_store_si128(reinterpret_cast<__m128i *>(side_coverage),
			_mm_and_si128(coverage, mask_lanes4(_mm256_cmp_pd(c, zero, _CMP_GT_OQ))));
	taps4 before, after;
	if (_mm_movemask_epi8(_mm_cmpeq_epi32(blend255, _mm_setzero_si128())) != 0xffff) {
		make_taps4(_mm256_sub_pd(sx, off_x), _mm256_sub_pd(sy, off_y), r, p, before);
		make_taps4(_mm256_add_pd(sx, off_x), _mm256_add_pd(sy, off_y), r, p, after);
	}
	for (int k = 0; k < 4; k++) {
		footprint &f = prints[k];
		f.base = lanes[0][k];
		f.fx = uint16_t(lanes[1][k]);
		f.fy = uint16_t(lanes[2][k]);
		f.coverage = uint16_t(lanes[3][k]);
		f.blend = uint8_t(lanes[4][k]);
		f.clamp = uint8_t(lanes[5][k]);
		if (!f.blend) {
			/* As make_footprint(): the plane's first texel, weighted by 0 where read. */
			sides[k].at[0] = sides[k].at[1] = tap{0, 0, 0, 0};
			continue;
		}
		const uint16_t cover = uint16_t(side_coverage[k]);
		sides[k].at[0] = tap{before.offset[k], uint8_t(before.fx[k]), uint8_t(before.fy[k]), cover};
		sides[k].at[1] = tap{after.offset[k], uint8_t(after.fx[k]), uint8_t(after.fy[k]), cover};
	}
}

/* The plan of plane 0 (luma), 1 (Cb, and Cr with Cb's strides) or 2 (Cr); kept: with room for
 * every row's taps. */
bool build_plane(plane_plan &p, uint32_t width, uint32_t height, const lensfold::remap_table_region regions[2],
		 int plane, const plan_options &o, bool kept)
{
	const bool chroma = plane > 0;
	const subsampling out = chroma ? subsampling_of(o.output_chroma) : subsampling{1, 1};
	const subsampling in = chroma ? subsampling_of(o.input_chroma) : subsampling{1, 1};
	p.width = (width + out.x - 1) / out.x;
	p.height = (height + out.y - 1) / out.y;
	p.in_width = (o.input_width + in.x - 1) / in.x;
	p.in_height = (o.input_height + in.y - 1) / in.y;
	const int bytes = o.bits > 8 ? 2 : 1;
	p.in_stride = o.input_strides[plane] / bytes;
	const uint32_t shift = uint32_t(o.bits - 8);
	p.black = chroma ? 128u << shift : o.full_range ? 0u : 16u << shift;
	const bool fast = o.sampling == lensfold::remap_table_fast;
	if (kept) {
		try {
			p.wide_rows.assign(p.height, 1);
			if (fast)
				p.taps.reset(new tap[size_t(p.width) * p.height]);
			else {
				p.prints.reset(new footprint[size_t(p.width) * p.height]);
				p.sides.reset(new side_taps[size_t(p.width) * p.height]);
			}
		} catch (const std::bad_alloc &) {
			return false;
		}
	}
	for (int r = 0; r < 2; r++)
		p.regions[r] = region_in_plane(regions[r], 1.0 / in.x, 1.0 / in.y, p.in_width, p.in_height);
	return true;
}

/* The luma rows of the filter's mapping that a plane's rows are made from: the table's, or the
 * grid's, worked out row by row into two rows of the thread's buffers (the last two kept, as the
 * next plane row asks for them again or for the one after); a turned plan's from the grid's
 * points, a point a pixel, each pixel's steps its neighbours' positions. */
struct mapping_rows {
	const lensfold::remap_table_entry *entries; /* the table; null: the grid */
	const lensfold::mapping_grid *grid;
	const float *nodes;
	uint32_t width;
	lensfold::remap_table_entry *buffer; /* 2 x width, for the grid */
	point_rows *points;                  /* a turned plan's; null: the grid's rows, three points a pixel */
	uint32_t held[2] = {UINT32_MAX, UINT32_MAX};
	int next = 0;

	const lensfold::remap_table_entry *row(uint32_t y)
	{
		if (entries)
			return entries + size_t(y) * width;
		for (int k = 0; k < 2; k++)
			if (held[k] == y)
				return buffer + size_t(k) * width;
		const int k = next;
		next = 1 - next;
		lensfold::remap_table_entry *out = buffer + size_t(k) * width;
		if (points) {
			const lensfold::grid_row_points *here, *below;
			points->pair(*grid, nodes, y, here, below);
			lensfold::mapping_grid_row_from_points(*grid, nodes, y, *here, below, out);
		} else {
			lensfold::mapping_grid_row(*grid, nodes, y, out);
		}
		held[k] = y;
		return out;
	}
};

/* Row y of a plane's taps, into row's taps (Fast) or footprints and side taps, and its wide.
 * Flattened: make_tap and make_footprint inlined, their records written in place, as returned
 * from a call they went through the stack in pieces and were read back whole, a stall a sample
 * (a quarter of a derived frame's time). */
__attribute__((flatten)) void fill_plane_row(const plane_plan &p, mapping_rows &mapping, uint32_t width,
					     uint32_t height, bool chroma, const plan_options &o, uint32_t y,
					     row_taps &row)
{
	const bool fast = o.sampling == lensfold::remap_table_fast;
	const subsampling in = subsampling_of(o.input_chroma), out = subsampling_of(o.output_chroma);
	const double scale_x = 1.0 / in.x, scale_y = 1.0 / in.y;
	const double shift_x = in.x == 2 && o.siting == chroma_siting::left ? 0.25 : 0.0;
	/* The luma pixels around an output chroma site: one column for left siting (or none
	 * subsampled across), two for centre; two rows where subsampled down. */
	const uint32_t cols = out.x == 2 && o.siting == chroma_siting::centre ? 2 : 1;
	const uint32_t rows = out.y;
	const lensfold::remap_table_entry *luma[2];
	for (uint32_t dy = 0; dy < (chroma ? rows : 1); dy++)
		luma[dy] = mapping.row(chroma ? std::min(out.y * y + dy, height - 1) : y);
	row.wide = true;
	const int64_t last = int64_t(p.in_stride) * (p.in_height - 1) + p.in_width;
	/* Whether x's tap (Fast's, or the footprint's side taps) can be read four samples wide. */
	const auto check_taps = [&](uint32_t x) {
		if (fast) {
			if (int64_t(row.taps[x].offset) + p.in_stride + 4 > last)
				row.wide = false;
			return;
		}
		for (const tap &side : row.sides[x].at)
			if (int64_t(side.offset) + p.in_stride + 4 > last)
				row.wide = false;
	};
	/* Taps and footprints four sites at once where the CPU can. */
	const bool four = has_avx2;
	site_batch batch;
	int batched = 0;
	/* The batch's sites, from the row's sample first: four at a time, and the row's last (fewer
	 * than four) one at a time. */
	const auto make_batch = [&](uint32_t first, int count) {
		int k = 0;
		for (; k + 4 <= count; k += 4) {
			if (fast)
				make_fast_taps4(batch, k, p, row.taps + first + k);
			else
				make_footprints4(batch, k, p, o.sampling, row.prints + first + k,
						 row.sides + first + k);
		}
		for (; k < count; k++) {
			if (fast)
				row.taps[first + k] = make_tap(batch.at(k), p);
			else
				row.prints[first + k] =
					make_footprint(batch.at(k), p, o.sampling, row.sides[first + k]);
		}
		for (k = 0; k < count; k++)
			check_taps(first + uint32_t(k));
	};
	for (uint32_t x = 0; x < p.width; x++) {
		sample_site s{};
		if (!chroma) {
			const lensfold::remap_table_entry &e = luma[0][x];
			s = {e.x, e.y, e.major_x, e.major_y, e.coverage, e.region};
		} else {
			/* The luma pixels around the chroma site: for 4:2:0 column 2x (and 2x + 1 for
				 * centre siting), rows 2y and 2y + 1, as far as the output has them. */
			double sum[5] = {0, 0, 0, 0, 0};
			int n = 0;
			uint32_t region = 0;
			for (uint32_t dy = 0; dy < rows; dy++) {
				for (uint32_t dx = 0; dx < cols; dx++) {
					const uint32_t lx = std::min(out.x * x + dx, width - 1);
					const lensfold::remap_table_entry &e = luma[dy][lx];
					sum[0] += e.x;
					sum[1] += e.y;
					sum[2] += e.major_x;
					sum[3] += e.major_y;
					sum[4] += e.coverage;
					region = e.region;
					n++;
				}
			}
			/* n is 1, 2 or 4: multiplying by its exact inverse gives the quotient to the bit,
			 * without five divisions a site. */
			const double mean = 1.0 / n;
			s = {sum[0] * mean * scale_x + shift_x, sum[1] * mean * scale_y, sum[2] * mean * scale_x,
			     sum[3] * mean * scale_y,           sum[4] * mean,           region};
		}
		s.region = std::min<uint32_t>(s.region, 1);
		if (four) {
			batch.put(batched++, s);
			if (batched == batch_sites) {
				make_batch(x + 1 - batch_sites, batched);
				batched = 0;
			}
			continue;
		}
		if (fast)
			row.taps[x] = make_tap(s, p);
		else
			row.prints[x] = make_footprint(s, p, o.sampling, row.sides[x]);
		check_taps(x);
	}
	make_batch(p.width - uint32_t(batched), batched);
}

template<typename T> inline T *row_of(const plane &pl, uint32_t y)
{
	return reinterpret_cast<T *>(pl.data + ptrdiff_t(y) * pl.stride);
}

/* out = black + (v - black) * coverage, coverage in 256ths. */
inline int32_t over_black(int32_t v, int32_t black, int32_t coverage)
{
	return black + (((v - black) * coverage + 128) >> 8);
}

template<typename T>
inline __attribute__((always_inline)) void fast_row_body(T *__restrict out, const T *__restrict in,
							 const tap *__restrict taps, uint32_t count, ptrdiff_t stride,
							 int32_t black)
{
	for (uint32_t x = 0; x < count; x++) {
		/* The quad 48 pixels ahead asked for now, once in eight: the output's rows curve through
		 * the input's, which the hardware's prefetchers do not follow. */
		if (x % 8 == 0 && x + 48 < count) {
			const T *ahead = in + taps[x + 48].offset;
			__builtin_prefetch(ahead);
			__builtin_prefetch(ahead + stride);
		}
		const tap t = taps[x];
		const T *q = in + t.offset;
		const int32_t fx = t.fx, fy = t.fy;
		const int32_t top = q[0] * (256 - fx) + q[1] * fx;
		const int32_t bottom = q[stride] * (256 - fx) + q[stride + 1] * fx;
		const int32_t v = (top * (256 - fy) + bottom * fy + 32768) >> 16;
		out[x] = T(over_black(v, black, t.coverage));
	}
}

__attribute__((target_clones("avx2", "default"))) void fast_row_8(uint8_t *out, const uint8_t *in, const tap *taps,
								  uint32_t count, ptrdiff_t stride, int32_t black)
{
	fast_row_body(out, in, taps, count, stride, black);
}

__attribute__((target_clones("avx2", "default"))) void fast_row_16(uint16_t *out, const uint16_t *in, const tap *taps,
								   uint32_t count, ptrdiff_t stride, int32_t black)
{
	fast_row_body(out, in, taps, count, stride, black);
}

/* Eight values blended over black by their coverage in 256ths, as over_black() does one: kept
 * as they are where all eight are covered whole (the eyes but for their rims), which over_black()
 * gives them too. */
__attribute__((target("avx2"))) inline __m256i over_black_8x(__m256i v, __m256i dark, __m256i coverage)
{
	if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(coverage, _mm256_set1_epi32(256))) == -1)
		return v;
	return _mm256_add_epi32(
		dark, _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(v, dark), coverage),
							 _mm256_set1_epi32(128)),
					8));
}

/* Eight values over black, stored as bytes. */
__attribute__((target("avx2"))) inline void store_over_black_8(uint8_t *out, __m256i v, __m256i dark, __m256i coverage)
{
	v = over_black_8x(v, dark, coverage);
	const __m256i words = _mm256_packus_epi32(v, v);
	const __m256i packed = _mm256_packus_epi16(words, words);
	const uint32_t lo = uint32_t(_mm_cvtsi128_si32(_mm256_castsi256_si128(packed)));
	const uint32_t hi = uint32_t(_mm_cvtsi128_si32(_mm256_extracti128_si256(packed, 1)));
	memcpy(out, &lo, 4);
	memcpy(out + 4, &hi, 4);
}

/* Fast on 8-bit planes, eight pixels at a time: each quad's two rows gathered as 32-bit words
 * (the texel and the three after it), its weights and coverage from the taps, the arithmetic of
 * fast_row_body in 32-bit lanes. */
__attribute__((target("avx2"))) void fast_row_8_avx2(uint8_t *out, const uint8_t *in, const tap *taps, uint32_t count,
						     ptrdiff_t stride, int32_t black)
{
	static_assert(sizeof(tap) == 8, "two 32-bit words per tap");
	const __m256i bytes = _mm256_set1_epi32(0xff);
	const __m256i full = _mm256_set1_epi32(256);
	const __m256i half = _mm256_set1_epi32(32768);
	const __m256i dark = _mm256_set1_epi32(black);
	const __m256i pairs = _mm256_setr_epi8(0, -1, 1, -1, 4, -1, 5, -1, 8, -1, 9, -1, 12, -1, 13, -1, 0, -1, 1, -1,
					       4, -1, 5, -1, 8, -1, 9, -1, 12, -1, 13, -1);
	const int *below = reinterpret_cast<const int *>(in + stride);
	uint32_t x = 0;
	for (; x + 8 <= count; x += 8) {
		/* The quad of the group six ahead asked for now, as in fast_row_body. */
		if (x + 48 < count) {
			const uint8_t *ahead = in + taps[x + 48].offset;
			_mm_prefetch(reinterpret_cast<const char *>(ahead), _MM_HINT_T0);
			_mm_prefetch(reinterpret_cast<const char *>(ahead + stride), _MM_HINT_T0);
		}
		/* Taps 0, 1, 4, 5 and 2, 3, 6, 7 in the 128-bit lanes of two vectors, whose words then
		 * sort with in-lane shuffles (as deinterleave_footprints). */
		const auto *m = reinterpret_cast<const __m128i *>(taps + x);
		const __m256 a = _mm256_castsi256_ps(_mm256_loadu2_m128i(m + 2, m));
		const __m256 b = _mm256_castsi256_ps(_mm256_loadu2_m128i(m + 3, m + 1));
		const __m256i offsets = _mm256_castps_si256(_mm256_shuffle_ps(a, b, 0x88));
		const __m256i meta = _mm256_castps_si256(_mm256_shuffle_ps(a, b, 0xdd));
		const __m256i top = _mm256_i32gather_epi32(reinterpret_cast<const int *>(in), offsets, 1);
		const __m256i bottom = _mm256_i32gather_epi32(below, offsets, 1);
		const __m256i fx = _mm256_and_si256(meta, bytes);
		const __m256i fy = _mm256_and_si256(_mm256_srli_epi32(meta, 8), bytes);
		const __m256i coverage = _mm256_srli_epi32(meta, 16);
		/* Each row's two texels as 16-bit pairs against (256 - fx, fx): one multiply-add each. */
		const __m256i across = _mm256_or_si256(_mm256_sub_epi32(full, fx), _mm256_slli_epi32(fx, 16));
		const __m256i upper = _mm256_madd_epi16(_mm256_shuffle_epi8(top, pairs), across);
		const __m256i lower = _mm256_madd_epi16(_mm256_shuffle_epi8(bottom, pairs), across);
		const __m256i gy = _mm256_sub_epi32(full, fy);
		__m256i v = _mm256_add_epi32(_mm256_mullo_epi32(upper, gy), _mm256_mullo_epi32(lower, fy));
		v = _mm256_srai_epi32(_mm256_add_epi32(v, half), 16);
		store_over_black_8(out + x, v, dark, coverage);
	}
	fast_row_body(out + x, in, taps + x, count - x, stride, black);
}

/* One plane's view of a frame for the footprint samplers. */
template<typename T> struct source {
	const T *data;
	ptrdiff_t stride; /* samples */
	T at(int32_t x, int32_t y) const { return data[y * stride + x]; }
};

/* Fast's tap, in 256ths of a code value. */
template<typename T> inline int32_t tap_value(const T *in, const tap &t, ptrdiff_t stride)
{
	const T *q = in + t.offset;
	const int32_t fx = t.fx, fy = t.fy;
	const int32_t top = q[0] * (256 - fx) + q[1] * fx;
	const int32_t bottom = q[stride] * (256 - fx) + q[stride + 1] * fx;
	return (top * (256 - fy) + bottom * fy + 128) >> 8;
}

/* Keys bicubic with a = -0.6 over the 4 x 4 texels around the position without its four corners,
 * normalised by the weights it keeps (the corners' product taken off each axis's sum of 1), as
 * fisheye.effect's Sharp centre. Texels beyond the region are clamped into it when asked. */
/* The Keys weights (a = -0.6) of the four texels around a position, by its phase in 256ths of a
 * texel, as a GPU keeps its bilinear weights. */
struct cubic_weights {
	float w[256][4];
	cubic_weights()
	{
		for (int k = 0; k < 256; k++) {
			const float f = (float(k) + 0.5f) / 256.0f, g = 1.0f - f;
			w[k][0] = -0.6f * f * g * g;
			w[k][1] = 1.0f + f * f * (-2.4f + 1.4f * f);
			w[k][2] = 1.0f + g * g * (-2.4f + 1.4f * g);
			w[k][3] = -0.6f * f * f * g;
		}
	}
};
const cubic_weights cubic;

template<typename T>
inline float bicubic(const source<T> &s, const footprint &f, const plane_region *regions, ptrdiff_t stride)
{
	const float *wx = cubic.w[f.fx >> 8], *wy = cubic.w[f.fy >> 8];
	const float wx0 = wx[0], wx1 = wx[1], wx2 = wx[2], wx3 = wx[3];
	const float wy0 = wy[0], wy1 = wy[1], wy2 = wy[2], wy3 = wy[3];
	float r0, r1, r2, r3;
	if (!f.clamp) {
		const T *p = s.data + f.base;
		r0 = wx1 * p[-stride] + wx2 * p[1 - stride];
		r1 = wx0 * p[-1] + wx1 * p[0] + wx2 * p[1] + wx3 * p[2];
		r2 = wx0 * p[stride - 1] + wx1 * p[stride] + wx2 * p[stride + 1] + wx3 * p[stride + 2];
		r3 = wx1 * p[2 * stride] + wx2 * p[2 * stride + 1];
	} else {
		const plane_region &r = regions[f.clamp - 1];
		const int32_t iy = int32_t(f.base / stride), ix = int32_t(f.base - ptrdiff_t(iy) * stride);
		int32_t cx[4], cy[4];
		for (int k = 0; k < 4; k++) {
			cx[k] = std::clamp(ix - 1 + k, r.first_x, r.last_x);
			cy[k] = std::clamp(iy - 1 + k, r.first_y, r.last_y);
		}
		r0 = wx1 * s.at(cx[1], cy[0]) + wx2 * s.at(cx[2], cy[0]);
		r1 = wx0 * s.at(cx[0], cy[1]) + wx1 * s.at(cx[1], cy[1]) + wx2 * s.at(cx[2], cy[1]) +
		     wx3 * s.at(cx[3], cy[1]);
		r2 = wx0 * s.at(cx[0], cy[2]) + wx1 * s.at(cx[1], cy[2]) + wx2 * s.at(cx[2], cy[2]) +
		     wx3 * s.at(cx[3], cy[2]);
		r3 = wx1 * s.at(cx[1], cy[3]) + wx2 * s.at(cx[2], cy[3]);
	}
	const float sum = wy0 * r0 + wy1 * r1 + wy2 * r2 + wy3 * r3;
	return sum / (1.0f - (wx0 + wx3) * (wy0 + wy3));
}

/* Balanced's centre: a bilinear tap, clamped into the region's texels when asked. */
template<typename T>
inline float bilinear(const source<T> &s, const footprint &f, const plane_region *regions, ptrdiff_t stride)
{
	const float fx = float(f.fx) * (1.0f / 65536.0f), fy = float(f.fy) * (1.0f / 65536.0f);
	int32_t a = int32_t(f.base), right = 1, down = int32_t(stride);
	if (f.clamp) {
		const plane_region &r = regions[f.clamp - 1];
		const int32_t iy = int32_t(f.base / stride), ix = int32_t(f.base - ptrdiff_t(iy) * stride);
		right = ix + 1 <= r.last_x ? 1 : 0;
		down = iy + 1 <= r.last_y ? int32_t(stride) : 0;
	}
	const T *p = s.data + a;
	const float top = p[0] + (float(p[right]) - p[0]) * fx;
	const float bottom = p[down] + (float(p[down + right]) - p[down]) * fx;
	return top + (bottom - top) * fy;
}

template<typename T>
void footprint_row(T *out, const source<T> &s, const footprint *prints, const side_taps *sides, uint32_t count,
		   const plane_region *regions, int32_t black, int32_t largest, bool sharp)
{
	for (uint32_t x = 0; x < count; x++) {
		const footprint &f = prints[x];
		if (f.coverage == 0) {
			out[x] = T(black);
			continue;
		}
		const float centre = sharp ? bicubic(s, f, regions, s.stride) : bilinear(s, f, regions, s.stride);
		float v = centre;
		if (f.blend) {
			const float both = float(tap_value(s.data, sides[x].at[0], s.stride) +
						 tap_value(s.data, sides[x].at[1], s.stride)) *
					   (1.0f / 256.0f);
			const float all = (centre + both) * (1.0f / 3.0f);
			v = centre + (all - centre) * (float(f.blend) * (1.0f / 255.0f));
		}
		const int32_t q = std::clamp(int32_t(v + 0.5f), 0, largest);
		out[x] = T(over_black(q, black, f.coverage));
	}
}

/* The Keys weights of four texels by phase index k (256ths), as cubic_weights makes them: the same
 * single-precision operations in the same order, so the vector loop's weights equal the table's. */
__attribute__((target("avx2"))) inline void keys_weights(__m256i k, __m256 w[4])
{
	const __m256 one = _mm256_set1_ps(1.0f);
	const __m256 f = _mm256_mul_ps(_mm256_add_ps(_mm256_cvtepi32_ps(k), _mm256_set1_ps(0.5f)),
				       _mm256_set1_ps(1.0f / 256.0f));
	const __m256 g = _mm256_sub_ps(one, f);
	const __m256 a = _mm256_mul_ps(_mm256_set1_ps(-0.6f), f);
	w[0] = _mm256_mul_ps(_mm256_mul_ps(a, g), g);
	w[1] = _mm256_add_ps(one,
			     _mm256_mul_ps(_mm256_mul_ps(f, f), _mm256_add_ps(_mm256_set1_ps(-2.4f),
									      _mm256_mul_ps(_mm256_set1_ps(1.4f), f))));
	w[2] = _mm256_add_ps(one,
			     _mm256_mul_ps(_mm256_mul_ps(g, g), _mm256_add_ps(_mm256_set1_ps(-2.4f),
									      _mm256_mul_ps(_mm256_set1_ps(1.4f), g))));
	w[3] = _mm256_mul_ps(_mm256_mul_ps(a, f), g);
}

/* The four samples of 32-bit words as floats. */
__attribute__((target("avx2"))) inline void unpack_bytes(__m256i word, __m256 b[4])
{
	const __m256i bytes = _mm256_set1_epi32(0xff);
	b[0] = _mm256_cvtepi32_ps(_mm256_and_si256(word, bytes));
	b[1] = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(word, 8), bytes));
	b[2] = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(word, 16), bytes));
	b[3] = _mm256_cvtepi32_ps(_mm256_srli_epi32(word, 24));
}

/* tap_value of eight Fast taps given as their offsets and their weights' words: each row's two
 * samples read as one 32-bit word (of four bytes, the first two used, or of two 16-bit samples). */
template<typename T>
__attribute__((target("avx2"))) inline __m256i tap_values(const T *in, ptrdiff_t stride, __m256i offsets, __m256i meta)
{
	const __m256i bytes = _mm256_set1_epi32(0xff);
	const __m256i full = _mm256_set1_epi32(256);
	const __m256i top = _mm256_i32gather_epi32(reinterpret_cast<const int *>(in), offsets, sizeof(T));
	const __m256i bottom = _mm256_i32gather_epi32(reinterpret_cast<const int *>(in + stride), offsets, sizeof(T));
	const __m256i fx = _mm256_and_si256(meta, bytes);
	const __m256i fy = _mm256_and_si256(_mm256_srli_epi32(meta, 8), bytes);
	const __m256i gx = _mm256_sub_epi32(full, fx), gy = _mm256_sub_epi32(full, fy);
	const __m256i sample = _mm256_set1_epi32(sizeof(T) == 1 ? 0xff : 0xffff);
	constexpr int bits = 8 * sizeof(T);
	const __m256i a = _mm256_and_si256(top, sample), b = _mm256_and_si256(_mm256_srli_epi32(top, bits), sample);
	const __m256i c = _mm256_and_si256(bottom, sample),
		      d = _mm256_and_si256(_mm256_srli_epi32(bottom, bits), sample);
	const __m256i upper = _mm256_add_epi32(_mm256_mullo_epi32(a, gx), _mm256_mullo_epi32(b, fx));
	const __m256i lower = _mm256_add_epi32(_mm256_mullo_epi32(c, gx), _mm256_mullo_epi32(d, fx));
	const __m256i v = _mm256_add_epi32(_mm256_mullo_epi32(upper, gy), _mm256_mullo_epi32(lower, fy));
	return _mm256_srai_epi32(_mm256_add_epi32(v, _mm256_set1_epi32(128)), 8);
}

/* Eight footprints' three words each (base, phase, flags), read as plain loads and sorted into a
 * vector per word: gathers of them would cost a load per pixel and word, and hide the stream from
 * the hardware's prefetcher. The first four go to the low 128-bit lanes and the last four to the
 * high ones, so that the sorting takes in-lane shuffles, cheaper than permutes across the lanes
 * (the loop 7% faster on Zen 3). */
__attribute__((target("avx2"))) inline void deinterleave_footprints(const footprint *prints, __m256i &base,
								    __m256i &phase, __m256i &flags)
{
	/* Within each lane, word k of footprint i is word 3i + k of a, b and c's twelve. */
	const auto *m = reinterpret_cast<const __m128i *>(prints);
	const __m256i a = _mm256_loadu2_m128i(m + 3, m), b = _mm256_loadu2_m128i(m + 4, m + 1),
		      c = _mm256_loadu2_m128i(m + 5, m + 2);
	base = _mm256_blend_epi32(
		_mm256_blend_epi32(a, _mm256_shuffle_epi32(a, 0x0c), 0x22),
		_mm256_blend_epi32(_mm256_shuffle_epi32(b, 0x20), _mm256_shuffle_epi32(c, 0x40), 0x88), 0xcc);
	phase = _mm256_blend_epi32(
		_mm256_blend_epi32(_mm256_shuffle_epi32(a, 0x01), _mm256_shuffle_epi32(b, 0x00), 0x22),
		_mm256_blend_epi32(_mm256_shuffle_epi32(b, 0x30), _mm256_shuffle_epi32(c, 0x80), 0x88), 0xcc);
	flags = _mm256_blend_epi32(_mm256_blend_epi32(_mm256_shuffle_epi32(a, 0x02), _mm256_shuffle_epi32(b, 0x04),
						      0x22),
				   _mm256_blend_epi32(_mm256_shuffle_epi32(c, 0x00), c, 0x88), 0xcc);
}

/* Eight footprints' side taps, four words each (offset and weights of either tap), read as eight
 * 16-byte loads, footprints 0-3 to the low 128-bit lanes and 4-7 to the high ones, and transposed
 * within the lanes into a vector per word. */
__attribute__((target("avx2"))) inline void deinterleave_sides(const side_taps *sides, __m256i word[4])
{
	const auto *m = reinterpret_cast<const __m128i *>(sides);
	const __m256i q0 = _mm256_loadu2_m128i(m + 4, m), q1 = _mm256_loadu2_m128i(m + 5, m + 1);
	const __m256i q2 = _mm256_loadu2_m128i(m + 6, m + 2), q3 = _mm256_loadu2_m128i(m + 7, m + 3);
	const __m256i t0 = _mm256_unpacklo_epi32(q0, q1), t1 = _mm256_unpackhi_epi32(q0, q1);
	const __m256i t2 = _mm256_unpacklo_epi32(q2, q3), t3 = _mm256_unpackhi_epi32(q2, q3);
	word[0] = _mm256_unpacklo_epi64(t0, t2);
	word[1] = _mm256_unpackhi_epi64(t0, t2);
	word[2] = _mm256_unpacklo_epi64(t1, t3);
	word[3] = _mm256_unpackhi_epi64(t1, t3);
}

/* Two 32-bit words of two 16-bit samples each (samples 0, 1 and 2, 3 of eight pixels' rows) as
 * the four samples' floats. */
__attribute__((target("avx2"))) inline void unpack_words(__m256i first, __m256i second, __m256 b[4])
{
	const __m256i low = _mm256_set1_epi32(0xffff);
	b[0] = _mm256_cvtepi32_ps(_mm256_and_si256(first, low));
	b[1] = _mm256_cvtepi32_ps(_mm256_srli_epi32(first, 16));
	b[2] = _mm256_cvtepi32_ps(_mm256_and_si256(second, low));
	b[3] = _mm256_cvtepi32_ps(_mm256_srli_epi32(second, 16));
}

/* The rows of eight pixels' 4 x 4 texels gathered, each pixel's row on its own: four(r, b) gives
 * row r's four samples (r = 0 is the row above the centre's), two(r, b) its middle two, b[1] and
 * b[2] (the corner rows leave the outer ones out). */
template<typename T> struct gathered_rows {
	const T *in;
	__m256i left; /* the sample before each centre's, in its row */
	ptrdiff_t stride;

	__attribute__((target("avx2"))) __m256i at(int r) const
	{
		return _mm256_add_epi32(left, _mm256_set1_epi32(int32_t((r - 1) * stride)));
	}
	__attribute__((target("avx2"))) void four(int r, __m256 b[4]) const
	{
		const int *words = reinterpret_cast<const int *>(in);
		if constexpr (sizeof(T) == 1)
			unpack_bytes(_mm256_i32gather_epi32(words, at(r), 1), b);
		else
			unpack_words(_mm256_i32gather_epi32(words, at(r), 2),
				     _mm256_i32gather_epi32(words, _mm256_add_epi32(at(r), _mm256_set1_epi32(2)), 2),
				     b);
	}
	__attribute__((target("avx2"))) void two(int r, __m256 b[4]) const
	{
		if constexpr (sizeof(T) == 1) {
			four(r, b);
		} else {
			const __m256i both = _mm256_i32gather_epi32(reinterpret_cast<const int *>(in),
								    _mm256_add_epi32(at(r), _mm256_set1_epi32(1)), 2);
			b[1] = _mm256_cvtepi32_ps(_mm256_and_si256(both, _mm256_set1_epi32(0xffff)));
			b[2] = _mm256_cvtepi32_ps(_mm256_srli_epi32(both, 16));
		}
	}
};

/* The same rows read once per pair of neighbouring pixels: one 16-byte load per row from the
 * earlier of the pair's two texels on, which holds both pixels' four samples where their centres
 * lie at most 12 samples apart across (8-bit; 16-bit: 4), as they do wherever the picture is not
 * shrunk hard; then each pixel's samples shuffled out of it. Where a pair's centres lie in
 * neighbouring rows (an eye's rows curve through the input's), the pair reads five rows and the
 * lower pixel takes its own from the next. Pairs (0, 1) and (4, 5) share a vector, (2, 3) and
 * (6, 7) another, so that the shuffles stay within 128-bit lanes and the words come out in the
 * pixels' order, equal to the gathers'. Four loads per row rather than a gather of eight (of
 * sixteen for 16-bit samples): 8-bit Sharp about 6% faster on Zen 3, 10-bit 12%. */
template<typename T> struct windowed_rows {
	const T *window[4]; /* pair k's window in the row above the upper centre's */
	ptrdiff_t stride;
	__m256i low, high; /* the shuffles of pairs 0 and 2's vector and of pairs 1 and 3's */
	__m256i lower;     /* pixels a row below their pair's other */
	bool across;       /* any such pixel */

	/* Most samples the later centre of a pair may lie past the earlier: its four in the window. */
	static constexpr int32_t span = 16 / int32_t(sizeof(T)) - 4;

	/* Whether the group's pairs fit their windows and the windows the plane (base at most
	 * last_base), and if so the windows. */
	__attribute__((target("avx2"))) bool make(const T *in, __m256i base, int32_t last_base)
	{
		const __m256i row = _mm256_set1_epi32(int32_t(stride));
		const __m256i apart = _mm256_sub_epi32(_mm256_shuffle_epi32(base, 0xb1), base);
		lower = _mm256_cmpgt_epi32(_mm256_set1_epi32(-int32_t(stride / 2)), apart);
		/* Each centre as if in its pair's upper row. */
		const __m256i level = _mm256_sub_epi32(base, _mm256_and_si256(lower, row));
		const __m256i first = _mm256_min_epi32(level, _mm256_shuffle_epi32(level, 0xb1));
		const __m256i past = _mm256_sub_epi32(level, first);
		const __m256i out = _mm256_or_si256(_mm256_cmpgt_epi32(past, _mm256_set1_epi32(span)),
						    _mm256_cmpgt_epi32(base, _mm256_set1_epi32(last_base)));
		if (!_mm256_testz_si256(out, out))
			return false;
		across = !_mm256_testz_si256(lower, lower);
		/* A group with a pixel a row below its pair's other reads every window a row further
		 * down, so each window must end a row earlier within the plane. */
		if (across) {
			const __m256i deep = _mm256_cmpgt_epi32(first, _mm256_set1_epi32(last_base - int32_t(stride)));
			if (!_mm256_testz_si256(deep, deep))
				return false;
		}
		/* Each pixel's bytes in its pair's window: from its own offset on, four bytes. */
		const __m256i bytes = _mm256_mullo_epi32(past, _mm256_set1_epi32(int32_t(sizeof(T)) * 0x01010101));
		const __m256i words = _mm256_add_epi32(bytes, _mm256_set1_epi32(0x03020100));
		/* 8-bit: each pixel's word, twice over (the second copy unused); 16-bit: its words of
		 * samples 0, 1 then 2, 3. */
		const __m256i next = sizeof(T) == 1 ? words : _mm256_add_epi32(words, _mm256_set1_epi32(0x04040404));
		low = _mm256_unpacklo_epi64(words, next);
		high = _mm256_unpackhi_epi64(words, next);
		alignas(32) int32_t starts[8];
		_mm256_store_si256(reinterpret_cast<__m256i *>(starts), first);
		for (int k = 0; k < 4; k++)
			window[k] = in + starts[2 * k] - 1 - stride;
		return true;
	}
	/* Window row r's words: for 8-bit samples in words[0], for 16-bit samples 0, 1 in words[0]
	 * and 2, 3 in words[1]. */
	__attribute__((target("avx2"))) void words(int r, __m256i words[2]) const
	{
		const auto load = [&](int k) {
			return _mm_loadu_si128(reinterpret_cast<const __m128i *>(window[k] + r * stride));
		};
		const __m256i a =
			_mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(load(0)), load(2), 1), low);
		const __m256i b =
			_mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(load(1)), load(3), 1), high);
		words[0] = _mm256_unpacklo_epi64(a, b);
		words[1] = _mm256_unpackhi_epi64(a, b);
	}
	/* The pixels' rows from the windows' (a lower pixel's row r is its window's r + 1). */
	__m256i rows[4][2];
	__attribute__((target("avx2"))) void read()
	{
		__m256i next[2];
		words(0, next);
		for (int r = 0; r < 4; r++) {
			rows[r][0] = next[0];
			rows[r][1] = next[1];
			if (across || r < 3)
				words(r + 1, next);
			if (across) {
				rows[r][0] = _mm256_blendv_epi8(rows[r][0], next[0], lower);
				rows[r][1] = _mm256_blendv_epi8(rows[r][1], next[1], lower);
			}
		}
	}
	__attribute__((target("avx2"))) void four(int r, __m256 b[4]) const
	{
		if constexpr (sizeof(T) == 1)
			unpack_bytes(rows[r][0], b);
		else
			unpack_words(rows[r][0], rows[r][1], b);
	}
	__attribute__((target("avx2"))) void two(int r, __m256 b[4]) const { four(r, b); }
};

/* The Keys centre of eight pixels, normalised by the weights it keeps, from their rows: the
 * arithmetic of bicubic() in the same single-precision order. */
template<typename Rows>
__attribute__((target("avx2"))) inline __m256 keys_centre(const Rows &rows, const __m256 wx[4], const __m256 wy[4])
{
	__m256 b[4];
	rows.two(0, b);
	const __m256 r0 = _mm256_add_ps(_mm256_mul_ps(wx[1], b[1]), _mm256_mul_ps(wx[2], b[2]));
	rows.four(1, b);
	const __m256 r1 =
		_mm256_add_ps(_mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(wx[0], b[0]), _mm256_mul_ps(wx[1], b[1])),
					    _mm256_mul_ps(wx[2], b[2])),
			      _mm256_mul_ps(wx[3], b[3]));
	rows.four(2, b);
	const __m256 r2 =
		_mm256_add_ps(_mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(wx[0], b[0]), _mm256_mul_ps(wx[1], b[1])),
					    _mm256_mul_ps(wx[2], b[2])),
			      _mm256_mul_ps(wx[3], b[3]));
	rows.two(3, b);
	const __m256 r3 = _mm256_add_ps(_mm256_mul_ps(wx[1], b[1]), _mm256_mul_ps(wx[2], b[2]));
	const __m256 sum =
		_mm256_add_ps(_mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(wy[0], r0), _mm256_mul_ps(wy[1], r1)),
					    _mm256_mul_ps(wy[2], r2)),
			      _mm256_mul_ps(wy[3], r3));
	const __m256 kept = _mm256_sub_ps(_mm256_set1_ps(1.0f),
					  _mm256_mul_ps(_mm256_add_ps(wx[0], wx[3]), _mm256_add_ps(wy[0], wy[3])));
	return _mm256_div_ps(sum, kept);
}

/* Eight values over black, as store_over_black_8, stored as 16-bit samples. */
__attribute__((target("avx2"))) inline void store_over_black_16(uint16_t *out, __m256i v, __m256i dark,
								__m256i coverage)
{
	v = over_black_8x(v, dark, coverage);
	const __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(v, v), 0x08);
	_mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm256_castsi256_si128(words));
}

/* Sharp on 8-bit and 16-bit planes, eight pixels at a time: the footprints' fields loaded, the 4 x 4 texels
 * as four 32-bit words per pixel (the corners read and left out), a pair of pixels' rows at once
 * where they lie close (windowed_rows) and gathered otherwise, the side taps only for groups
 * where a footprint is longer than a texel and a half. The arithmetic is footprint_row's, in the
 * same single-precision order and without fused multiply-adds (the function is built for AVX2
 * alone), so the output equals the scalar loop's. Groups with a footprint clamped at its region's
 * edge, and side taps that cannot be read four samples wide, take the scalar loop. */
template<typename T>
__attribute__((target("avx2"))) void sharp_row_avx2(T *out, const source<T> &s, const footprint *prints,
						    const side_taps *sides, uint32_t count, const plane_region *regions,
						    int32_t black, int32_t largest, bool wide, int32_t last_base)
{
	static_assert(sizeof(footprint) == 12, "three 32-bit words per footprint");
	static_assert(sizeof(side_taps) == 16, "four 32-bit words per footprint's side taps");
	const __m256i clamps = _mm256_set1_epi32(int32_t(0xff000000u));
	const __m256i blends = _mm256_set1_epi32(0x00ff0000);
	const T *in = s.data;
	const ptrdiff_t stride = s.stride;
	uint32_t x = 0;
	for (; x + 8 <= count; x += 8) {
		__m256i base, phase, flags;
		deinterleave_footprints(prints + x, base, phase, flags);
		const bool blended = !_mm256_testz_si256(flags, blends);
		if (!_mm256_testz_si256(flags, clamps) || (blended && !wide)) {
			footprint_row(out + x, s, prints + x, sides + x, 8, regions, black, largest, true);
			continue;
		}
		__m256 wx[4], wy[4];
		keys_weights(_mm256_and_si256(_mm256_srli_epi32(phase, 8), _mm256_set1_epi32(0xff)), wx);
		keys_weights(_mm256_srli_epi32(phase, 24), wy);
		/* The texels of the group six ahead asked for now, as in fast_row_body. */
		if (x + 48 < count) {
			const T *ahead = in + prints[x + 48].base - 1 - stride;
			for (int r = 0; r < 4; r++)
				_mm_prefetch(reinterpret_cast<const char *>(ahead + r * stride), _MM_HINT_T0);
		}
		windowed_rows<T> windows;
		windows.stride = stride;
		const __m256 centre =
			windows.make(in, base, last_base)
				? (windows.read(), keys_centre(windows, wx, wy))
				: keys_centre(gathered_rows<T>{in, _mm256_sub_epi32(base, _mm256_set1_epi32(1)),
							       stride},
					      wx, wy);
		__m256 v = centre;
		if (blended) {
			__m256i word[4];
			deinterleave_sides(sides + x, word);
			const __m256i both = _mm256_add_epi32(tap_values(in, stride, word[0], word[1]),
							      tap_values(in, stride, word[2], word[3]));
			const __m256 share =
				_mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(flags, 16),
										  _mm256_set1_epi32(0xff))),
					      _mm256_set1_ps(1.0f / 255.0f));
			const __m256 all =
				_mm256_mul_ps(_mm256_add_ps(centre, _mm256_mul_ps(_mm256_cvtepi32_ps(both),
										  _mm256_set1_ps(1.0f / 256.0f))),
					      _mm256_set1_ps(1.0f / 3.0f));
			/* A share of 0 adds exactly 0: such pixels keep their centre, as the scalar loop. */
			v = _mm256_add_ps(centre, _mm256_mul_ps(_mm256_sub_ps(all, centre), share));
		}
		__m256i q = _mm256_cvttps_epi32(_mm256_add_ps(v, _mm256_set1_ps(0.5f)));
		q = _mm256_min_epi32(_mm256_max_epi32(q, _mm256_setzero_si256()), _mm256_set1_epi32(largest));
		/* A coverage of 0 gives black here as well. */
		const __m256i coverage = _mm256_and_si256(flags, _mm256_set1_epi32(0xffff));
		if constexpr (sizeof(T) == 1)
			store_over_black_8(out + x, q, _mm256_set1_epi32(black), coverage);
		else
			store_over_black_16(out + x, q, _mm256_set1_epi32(black), coverage);
	}
	footprint_row(out + x, s, prints + x, sides + x, count - x, regions, black, largest, true);
}

const plane_plan &plan_of_plane(const plan &p, uint8_t plane)
{
	return plane == 0 ? p.luma : plane == 2 && p.cr_apart ? p.cr : p.chroma;
}

/* A row of input-precision samples rounded to the output's fewer bits. */
template<typename T> void round_row(T *out, const uint16_t *row, uint32_t count, int shift, int32_t largest)
{
	const int32_t half = 1 << (shift - 1);
	for (uint32_t x = 0; x < count; x++)
		out[x] = T(std::min((int32_t(row[x]) + half) >> shift, largest));
}

/* A plane's row of taps, at the input's bit depth. */
template<typename T> void sample_row(const plan &p, const plane_plan &pp, const plane &in, const row_taps &r, T *o)
{
	const bool fast = p.options.sampling == lensfold::remap_table_fast;
	const int32_t largest = (1 << p.options.bits) - 1;
	if (fast) {
		const tap *taps = r.taps;
		if constexpr (sizeof(T) == 1)
			(has_avx2 && r.wide ? fast_row_8_avx2
					    : fast_row_8)(o, reinterpret_cast<const uint8_t *>(in.data), taps, pp.width,
							  pp.in_stride, int32_t(pp.black));
		else
			fast_row_16(o, reinterpret_cast<const uint16_t *>(in.data), taps, pp.width, pp.in_stride,
				    int32_t(pp.black));
	} else {
		const source<T> s{reinterpret_cast<const T *>(in.data), pp.in_stride};
		const bool sharp = p.options.sampling == lensfold::remap_table_sharp;
		if (sharp && has_avx2) {
			/* The last centre whose pair windows (windowed_rows) end within the plane's samples. */
			const int64_t end = int64_t(pp.in_stride) * (pp.in_height - 1) + pp.in_width;
			const int64_t last_base = end + 1 - 2 * int64_t(pp.in_stride) - 16 / int64_t(sizeof(T));
			sharp_row_avx2(o, s, r.prints, r.sides, pp.width, pp.regions, int32_t(pp.black), largest,
				       r.wide, int32_t(std::clamp<int64_t>(last_base, -1, INT32_MAX)));
			return;
		}
		footprint_row(o, s, r.prints, r.sides, pp.width, pp.regions, int32_t(pp.black), largest,
			      p.options.sampling == lensfold::remap_table_sharp);
	}
}

/* Output chroma subsampled further than the input's: rows sampled at the input's subsampling
 * (two of them where halved down, by taps[0] and taps[1]), then filtered to the output's sites as
 * MPEG-2's encoders do: across, [1 2 1] / 4 about the co-sited sample ("left") or [1 1] / 2 over
 * the two ("centre"); down, [1 1] / 2 over the two rows the site lies between. The sum is rounded
 * once, to the output's bits. */
template<typename T, typename O>
void subsampled_row(const plan &p, const plane_plan &pp, const plane &in, const row_taps taps[2], O *out,
		    T *const rows[2])
{
	const uint32_t n = p.down.y;
	for (uint32_t k = 0; k < n; k++)
		sample_row(p, pp, in, taps[k], rows[k]);
	const int out_bits = p.options.output_bits ? p.options.output_bits : p.options.bits;
	const int shift = 2 + (n == 2 ? 1 : 0) + p.options.bits - out_bits;
	const int32_t half = 1 << (shift - 1), top = (1 << out_bits) - 1;
	const uint32_t last = pp.width - 1;
	const bool centre = p.options.siting == chroma_siting::centre;
	for (uint32_t x = 0; x < p.chroma_width; x++) {
		int32_t sum = 0;
		for (uint32_t k = 0; k < n; k++) {
			const T *r = rows[k];
			if (p.down.x == 1)
				sum += 4 * r[x];
			else if (centre)
				sum += 2 * (r[2 * x] + r[std::min(2 * x + 1, last)]);
			else
				sum += r[2 * x > 0 ? 2 * x - 1 : 0] + 2 * r[2 * x] + r[std::min(2 * x + 1, last)];
		}
		out[x] = O(std::min((sum + half) >> shift, top));
	}
}

/* Output row y of a plane from its taps: one row of them, or for chroma subsampled further than
 * the input's the rows the output's row is filtered from (p.down.y of them). Scratch: two rows of
 * input-precision samples where the output has fewer bits or subsampled chroma. */
template<typename T>
void output_row(const plan &p, uint8_t plane, uint32_t y, const row_taps taps[2], uint16_t *scratch)
{
	const plane_plan &pp = plan_of_plane(p, plane);
	const struct plane &in = p.in->planes[plane];
	const struct plane &out = p.out->planes[plane];
	const int reduce = p.options.output_bits ? p.options.bits - p.options.output_bits : 0;
	/* No scratch where nothing needs it: no pointer arithmetic on null. */
	T *const rows[2] = {reinterpret_cast<T *>(scratch),
			    scratch ? reinterpret_cast<T *>(scratch + p.luma.width) : nullptr};
	if (plane > 0 && (p.down.x > 1 || p.down.y > 1)) {
		if (reduce && p.options.output_bits <= 8)
			subsampled_row(p, pp, in, taps, row_of<uint8_t>(out, y), rows);
		else
			subsampled_row(p, pp, in, taps, row_of<T>(out, y), rows);
		return;
	}
	T *o = reduce ? rows[0] : row_of<T>(out, y);
	sample_row(p, pp, in, taps[0], o);
	/* Only input of two bytes a sample has bits to drop. */
	if constexpr (sizeof(T) == 2) {
		if (reduce) {
			const int32_t top = (1 << p.options.output_bits) - 1;
			if (p.options.output_bits > 8)
				round_row(row_of<uint16_t>(out, y), scratch, pp.width, reduce, top);
			else
				round_row(row_of<uint8_t>(out, y), scratch, pp.width, reduce, top);
		}
	}
}

/* Row y of a plan's kept taps of a plane. */
row_taps kept_row(const plane_plan &pp, uint32_t y)
{
	const size_t at = size_t(y) * pp.width;
	return {pp.taps ? pp.taps.get() + at : nullptr, pp.prints ? pp.prints.get() + at : nullptr,
		pp.sides ? pp.sides.get() + at : nullptr, pp.wide_rows[y] != 0};
}

/* Rows of a task of a plan with kept taps; scratch: two rows of its own where the output has
 * fewer bits or subsampled chroma. */
template<typename T> void run_rows(const plan &p, const task_range &t, uint16_t *scratch)
{
	const plane_plan &pp = plan_of_plane(p, t.plane);
	const bool subsampled = t.plane > 0 && (p.down.x > 1 || p.down.y > 1);
	const uint32_t n = subsampled ? p.down.y : 1;
	for (uint32_t y = t.first_row; y < t.end_row; y++) {
		row_taps taps[2];
		for (uint32_t k = 0; k < n; k++)
			taps[k] = kept_row(pp, subsampled ? std::min(y * n + k, pp.height - 1) : y);
		output_row<T>(p, t.plane, y, taps, scratch);
	}
}

/* What building a plan's kept taps in row bands on the pool needs. */
struct build_job {
	plan *p;
	const lensfold::remap_table_entry *entries; /* null: the plan's grid */
	uint32_t bands;
};

/* A band of chroma rows and the luma rows they sit on, together, as a grid plan's frame makes
 * them (run_band): each plane row is made as it would be alone. */
void build_task(void *context, uint32_t index)
{
	const build_job &job = *static_cast<build_job *>(context);
	plan &p = *job.p;
	const uint32_t per_chroma = subsampling_of(p.sampled.output_chroma).y;
	const uint32_t first = uint32_t(uint64_t(p.chroma.height) * index / job.bands);
	const uint32_t end = uint32_t(uint64_t(p.chroma.height) * (index + 1) / job.bands);
	lensfold::remap_table_entry *buffer = p.buffers.empty() ? nullptr : p.buffers[worker_index()].mapping.get();
	mapping_rows mapping{job.entries, &p.grid, p.nodes.data(), p.width, buffer, nullptr};
	const auto fill = [&](plane_plan &pp, bool chroma, const plan_options &o, uint32_t y) {
		row_taps row = kept_row(pp, y);
		fill_plane_row(pp, mapping, p.width, p.height, chroma, o, y, row);
		pp.wide_rows[y] = row.wide;
	};
	for (uint32_t y = first; y < end; y++) {
		for (uint32_t dy = 0; dy < per_chroma; dy++)
			if (const uint32_t luma = y * per_chroma + dy; luma < p.luma.height)
				fill(p.luma, false, p.options, luma);
		fill(p.chroma, true, p.sampled, y);
		if (p.cr_apart)
			fill(p.cr, true, p.sampled, y);
	}
}

void run_task(void *context, uint32_t index)
{
	plan &p = *static_cast<plan *>(context);
	const task_range &t = p.tasks[index];
	uint16_t *scratch = p.scratch.empty() ? nullptr : p.scratch.data() + size_t(index) * 2 * p.luma.width;
	if (p.options.bits > 8)
		run_rows<uint16_t>(p, t, scratch);
	else
		run_rows<uint8_t>(p, t, scratch);
}

/* A band of a grid plan's frame, its taps derived from the grid as it goes, row by row, into the
 * thread's buffers: for each output chroma row, the luma rows it sits on (each made into taps
 * and resampled at once), then the chroma rows made from those same two rows of the mapping, and
 * Cb and Cr resampled from them. So the taps stay in cache between being made and read, and each
 * row of the grid is worked out once a frame. */
template<typename T> void run_band(plan &p, const band_range &band, band_buffers &b)
{
	const uint32_t luma_per_row = subsampling_of(p.options.output_chroma).y;
	const uint32_t chroma_rows = p.down.y;            /* of the chroma planes' taps per output row */
	b.points.held[0] = b.points.held[1] = UINT32_MAX; /* the nodes may be new */
	mapping_rows mapping{nullptr, &p.grid, p.nodes.data(), p.width, b.mapping.get(), &b.points};
	for (uint32_t y = band.first_row; y < band.end_row; y++) {
		for (uint32_t dy = 0; dy < luma_per_row; dy++) {
			const uint32_t luma = y * luma_per_row + dy;
			if (luma >= p.luma.height)
				break;
			fill_plane_row(p.luma, mapping, p.width, p.height, false, p.options, luma, b.luma);
			output_row<T>(p, 0, luma, &b.luma, b.scratch.get());
		}
		for (uint32_t k = 0; k < chroma_rows; k++) {
			const uint32_t c = std::min(y * chroma_rows + k, p.chroma.height - 1);
			fill_plane_row(p.chroma, mapping, p.width, p.height, true, p.sampled, c, b.chroma[k]);
			if (p.cr_apart)
				fill_plane_row(p.cr, mapping, p.width, p.height, true, p.sampled, c, b.cr[k]);
		}
		output_row<T>(p, 1, y, b.chroma, b.scratch.get());
		output_row<T>(p, 2, y, p.cr_apart ? b.cr : b.chroma, b.scratch.get());
	}
}

void band_task(void *context, uint32_t index)
{
	plan &p = *static_cast<plan *>(context);
	band_buffers &b = p.buffers[worker_index()];
	if (p.options.bits > 8)
		run_band<uint16_t>(p, p.bands[index], b);
	else
		run_band<uint8_t>(p, p.bands[index], b);
}

} // namespace

namespace {

/* A plan's planes, pool, tasks and scratch for an output of width x height; kept: room for
 * every row's taps, still to be made; from a grid: each thread's buffers for its rows of the
 * mapping (and, not kept, for its band's taps). Null when out of memory. */
plan *new_plan(uint32_t width, uint32_t height, const lensfold::remap_table_region regions[2],
	       const plan_options &options, bool kept, bool from_grid)
{
	plan *p = new (std::nothrow) plan;
	if (!p)
		return nullptr;
	p->options = options;
	p->width = width;
	p->height = height;
	if (p->options.output_bits == p->options.bits)
		p->options.output_bits = 0;
	p->cr_apart = options.input_strides[2] != options.input_strides[1];
	const subsampling in = subsampling_of(options.input_chroma), out = subsampling_of(options.output_chroma);
	p->down = {std::max(out.x / in.x, 1u), std::max(out.y / in.y, 1u)};
	p->chroma_width = (width + out.x - 1) / out.x;
	p->chroma_height = (height + out.y - 1) / out.y;
	plan_options sampled = options;
	if (p->down.x > 1 || p->down.y > 1)
		sampled.output_chroma = options.input_chroma;
	if (!build_plane(p->luma, width, height, regions, 0, options, kept) ||
	    !build_plane(p->chroma, width, height, regions, 1, sampled, kept) ||
	    (p->cr_apart && !build_plane(p->cr, width, height, regions, 2, sampled, kept))) {
		delete p;
		return nullptr;
	}
	p->sampled = sampled;
	start_pool(p->pool, options.threads);
	/* Bands small enough that every thread gets several, so that uneven bands (the periphery's
	 * taps spread wider than the core's) even out. */
	const uint32_t workers = uint32_t(p->pool.threads.size() + 1);
	if (kept) {
		for (uint8_t plane = 0; plane < 3; plane++) {
			const uint32_t rows = plane == 0 ? p->luma.height : p->chroma_height;
			const uint32_t band = std::max<uint32_t>(4, rows / (workers * 6));
			for (uint32_t y = 0; y < rows; y += band)
				p->tasks.push_back({plane, y, std::min(rows, y + band)});
		}
	} else {
		const uint32_t band = std::max<uint32_t>(2, p->chroma_height / (workers * 6));
		for (uint32_t y = 0; y < p->chroma_height; y += band)
			p->bands.push_back({y, std::min(p->chroma_height, y + band)});
	}
	const bool scratch = p->options.output_bits || p->down.x > 1 || p->down.y > 1;
	try {
		if (kept && scratch)
			p->scratch.resize(p->tasks.size() * 2 * size_t(p->luma.width));
		if (from_grid)
			p->buffers.resize(workers);
		for (band_buffers &b : p->buffers)
			b.mapping.reset(new lensfold::remap_table_entry[2 * size_t(width)]);
		if (!kept) {
			const uint32_t luma = p->luma.width, chroma = p->chroma.width;
			/* The luma row, then Cb's two and Cr's two. */
			const size_t row_taps_count = luma + 4 * size_t(chroma);
			const bool fast = options.sampling == lensfold::remap_table_fast;
			for (band_buffers &b : p->buffers) {
				b.points.make(width);
				if (fast)
					b.taps.reset(new tap[row_taps_count]);
				else {
					b.prints.reset(new footprint[row_taps_count]);
					b.sides.reset(new side_taps[row_taps_count]);
				}
				if (scratch)
					b.scratch.reset(new uint16_t[2 * size_t(luma)]);
				const auto at = [&](size_t first) {
					return row_taps{fast ? b.taps.get() + first : nullptr,
							fast ? nullptr : b.prints.get() + first,
							fast ? nullptr : b.sides.get() + first, true};
				};
				b.luma = at(0);
				for (size_t k = 0; k < 2; k++) {
					b.chroma[k] = at(luma + k * chroma);
					b.cr[k] = at(luma + (2 + k) * chroma);
				}
			}
		}
	} catch (const std::bad_alloc &) {
		free_plan(p);
		return nullptr;
	}
	return p;
}

} // namespace

plan *make_plan(const lensfold::remap_table_entry *entries, uint32_t width, uint32_t height,
		const lensfold::remap_table_region regions[2], const plan_options &options)
{
	plan *p = new_plan(width, height, regions, options, true, false);
	if (p) {
		build_job job{p, entries, std::min<uint32_t>(p->chroma.height, 128)};
		run_tasks(p->pool, build_task, &job, job.bands);
	}
	return p;
}

plan *make_grid_plan(const lensfold::mapping_grid &g, const float *nodes, const plan_options &options)
{
	plan *p = new_plan(g.width, g.height, g.regions, options, !options.turning, true);
	if (!p)
		return nullptr;
	p->from_grid = true;
	p->stale = !options.turning;
	p->grid = g;
	try {
		p->nodes.assign(nodes, nodes + lensfold::mapping_grid_node_floats(g));
	} catch (const std::bad_alloc &) {
		free_plan(p);
		return nullptr;
	}
	return p;
}

void set_plan_grid(plan *p, const float *nodes)
{
	if (!p->from_grid)
		return;
	std::copy(nodes, nodes + p->nodes.size(), p->nodes.begin());
	p->stale = !p->bands.size();
}

void free_plan(plan *p)
{
	if (!p)
		return;
	stop_pool(p->pool);
	delete p;
}

void use_vector_loops(bool on)
{
	has_avx2 = on && __builtin_cpu_supports("avx2");
}

bool strides_match(const plan *p, const ptrdiff_t strides[3])
{
	return strides[0] == p->options.input_strides[0] && strides[1] == p->options.input_strides[1] &&
	       strides[2] == p->options.input_strides[2];
}

void derive_taps(plan *p)
{
	if (p->stale) {
		build_job job{p, nullptr, std::min<uint32_t>(p->chroma.height, 128)};
		run_tasks(p->pool, build_task, &job, job.bands);
		p->stale = false;
	}
}

void run_plan(plan *p, const picture &in, const picture &out)
{
	derive_taps(p);
	p->in = &in;
	p->out = &out;
	if (!p->bands.empty())
		run_tasks(p->pool, band_task, p, uint32_t(p->bands.size()));
	else
		run_tasks(p->pool, run_task, p, uint32_t(p->tasks.size()));
	p->in = nullptr;
	p->out = nullptr;
}

} // namespace remap_engine
