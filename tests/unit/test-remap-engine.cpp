/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The CPU engine's plan on its own, without the filter or FFmpeg: on a random table over random
 * planes (every sample of every plane its own detail), the hand-written vector rows (and the
 * footprints made four sites at once) equal the plain ones and N threads equal one, bit for bit,
 * for every sampling, bit depth and chroma format; Sharp's side taps, kept only where they blend
 * in, stay each sample's own; and on a table that maps each output pixel onto the input pixel's
 * own centre, each plane comes back as the input, chroma subsampled at its siting and samples
 * rounded to fewer bits, as the formats' layouts predict. */

#include "grid-rows.h"
#include "mapping-grid.h"
#include "remap-engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <vector>

namespace {

using remap_engine::chroma_format;
using remap_engine::chroma_siting;

using remap_engine::subsampling;

const char *name_of(chroma_format f)
{
	return f == chroma_format::yuv444 ? "4:4:4" : f == chroma_format::yuv422 ? "4:2:2" : "4:2:0";
}

/* A picture's three planes in memory of its own; rows padded as decoders pad them. */
struct image {
	uint32_t width[3], height[3];
	int bytes;
	std::vector<uint8_t> data[3];
	ptrdiff_t stride[3];

	image(uint32_t w, uint32_t h, chroma_format f, int bits, ptrdiff_t cr_extra = 0)
	{
		const subsampling s = remap_engine::subsampling_of(f);
		bytes = bits > 8 ? 2 : 1;
		for (int p = 0; p < 3; p++) {
			width[p] = p ? (w + s.x - 1) / s.x : w;
			height[p] = p ? (h + s.y - 1) / s.y : h;
			stride[p] = ptrdiff_t((width[p] * bytes + 32 + 63) & ~63u) + (p == 2 ? cr_extra : 0);
			/* A row beyond the last: the vector loads read a little past a plane's samples. */
			data[p].assign(size_t(stride[p]) * (height[p] + 1), 0);
		}
	}
	uint32_t at(int p, uint32_t x, uint32_t y) const
	{
		const uint8_t *q = data[p].data() + ptrdiff_t(y) * stride[p] + x * bytes;
		return bytes == 2 ? uint32_t(q[0] | q[1] << 8) : q[0];
	}
	void set(int p, uint32_t x, uint32_t y, uint32_t v)
	{
		uint8_t *q = data[p].data() + ptrdiff_t(y) * stride[p] + x * bytes;
		q[0] = uint8_t(v);
		if (bytes == 2)
			q[1] = uint8_t(v >> 8);
	}
	remap_engine::picture picture()
	{
		remap_engine::picture pic;
		for (int p = 0; p < 3; p++)
			pic.planes[p] = {data[p].data(), stride[p]};
		return pic;
	}
	/* The samples alone, without the rows' padding. */
	std::vector<uint32_t> samples(int p) const
	{
		std::vector<uint32_t> v;
		for (uint32_t y = 0; y < height[p]; y++)
			for (uint32_t x = 0; x < width[p]; x++)
				v.push_back(at(p, x, y));
		return v;
	}
};

/* Noise over every sample of every plane, of the full range of the bit depth. */
void fill_random(image &im, int bits, std::mt19937 &rng)
{
	std::uniform_int_distribution<uint32_t> value(0, (1u << bits) - 1);
	for (int p = 0; p < 3; p++)
		for (uint32_t y = 0; y < im.height[p]; y++)
			for (uint32_t x = 0; x < im.width[p]; x++)
				im.set(p, x, y, value(rng));
}

/* Positions over the whole input and a little past it, footprints from none to several pixels
 * long (Sharp's side taps faded in or not), coverage 0, 1 and between, in two regions (the
 * input's halves, as two eyes). */
std::vector<lensfold::remap_table_entry> random_table(uint32_t w, uint32_t h, uint32_t in_w, uint32_t in_h,
						      std::mt19937 &rng)
{
	std::uniform_real_distribution<float> x(-2.0f, float(in_w) + 2.0f), y(-2.0f, float(in_h) + 2.0f);
	std::uniform_real_distribution<float> major(-4.0f, 4.0f), unit(0.0f, 1.0f);
	std::vector<lensfold::remap_table_entry> table(size_t(w) * h);
	for (lensfold::remap_table_entry &e : table) {
		e.x = x(rng);
		e.y = y(rng);
		e.major_x = major(rng);
		e.major_y = major(rng) * unit(rng);
		const float c = unit(rng);
		e.coverage = c < 0.15f ? 0.0f : c < 0.6f ? 1.0f : unit(rng);
		e.region = e.x < float(in_w) / 2 ? 0 : 1;
	}
	return table;
}

/* A mapping as a lens gives one, smooth: neighbours a fraction of a texel to fourteen apart
 * across (the picture shrunk more towards one side), mirrored in the second region (the texels
 * running backwards), and each row sloping down through the input's rows so that neighbours
 * often lie in rows next to each other; from the input's first rows to past its last; footprints
 * short and long, coverage mostly whole. */
std::vector<lensfold::remap_table_entry> smooth_table(uint32_t w, uint32_t h, uint32_t in_w, uint32_t in_h,
						      std::mt19937 &rng)
{
	std::uniform_real_distribution<float> jitter(-0.05f, 0.05f), unit(0.0f, 1.0f);
	std::vector<lensfold::remap_table_entry> table(size_t(w) * h);
	const uint32_t half = w / 2;
	for (uint32_t y = 0; y < h; y++) {
		for (uint32_t x = 0; x < w; x++) {
			const uint32_t region = x < half ? 0 : 1;
			const float u = float(region ? x - half : x) / float(half);
			/* Texels per pixel across: 0.6 at the start, 14 at the end. */
			const float along = float(half) * (0.6f * u + 13.4f / 5.0f * u * u * u * u * u);
			const float slope = region ? -0.45f : 0.45f;
			lensfold::remap_table_entry &e = table[size_t(y) * w + x];
			e.x = (region ? float(in_w) - along : along) + jitter(rng);
			e.y = float(y) * float(in_h) / float(h) + slope * (float(x % half) - float(half) / 2.0f) +
			      jitter(rng);
			e.major_x = 0.5f + 4.5f * u;
			e.major_y = 0.3f * unit(rng);
			const float c = unit(rng);
			e.coverage = c < 0.05f ? 0.0f : c < 0.9f ? 1.0f : unit(rng);
			e.region = region;
		}
	}
	return table;
}

/* Two regions, the input's halves side by side, as two eyes. */
std::array<lensfold::remap_table_region, 2> halves(uint32_t in_w, uint32_t in_h)
{
	return {{{0.0f, 0.0f, in_w / 2.0f, float(in_h)}, {in_w / 2.0f, 0.0f, float(in_w), float(in_h)}}};
}

/* Two regions, each the whole input: taps held only at the plane's own edges. */
std::array<lensfold::remap_table_region, 2> whole_input(uint32_t in_w, uint32_t in_h)
{
	const lensfold::remap_table_region all{0.0f, 0.0f, float(in_w), float(in_h)};
	return {{all, all}};
}

struct run_case {
	int32_t sampling;
	int bits, output_bits;
	chroma_format in, out;
	chroma_siting siting;
};

/* A case's plan options for frames like in, on threads threads. */
remap_engine::plan_options options_of(const run_case &c, const image &in, unsigned threads)
{
	remap_engine::plan_options o{};
	o.input_width = in.width[0];
	o.input_height = in.height[0];
	o.bits = c.bits;
	o.output_bits = c.output_bits;
	o.siting = c.siting;
	o.input_chroma = c.in;
	o.output_chroma = c.out;
	o.sampling = c.sampling;
	o.threads = threads;
	for (int p = 0; p < 3; p++)
		o.input_strides[p] = in.stride[p];
	return o;
}

/* The plan's output for a case, with the vector loops on or off and threads threads. */
image run(const run_case &c, const std::vector<lensfold::remap_table_entry> &table, uint32_t w, uint32_t h,
	  const lensfold::remap_table_region regions[2], image &in, bool vector, unsigned threads)
{
	const remap_engine::plan_options o = options_of(c, in, threads);
	image out(w, h, c.out, c.output_bits ? c.output_bits : c.bits);
	remap_engine::use_vector_loops(vector);
	remap_engine::plan *plan = remap_engine::make_plan(table.data(), w, h, regions, o);
	EXPECT_NE(plan, nullptr);
	if (plan) {
		EXPECT_TRUE(remap_engine::strides_match(plan, in.stride));
		const remap_engine::picture src = in.picture(), dst = out.picture();
		remap_engine::run_plan(plan, src, dst);
		remap_engine::free_plan(plan);
	}
	remap_engine::use_vector_loops(true);
	return out;
}

const char *sampling_name(int32_t s)
{
	return s == lensfold::remap_table_fast ? "fast" : s == lensfold::remap_table_sharp ? "sharp" : "balanced";
}

const int32_t samplings[] = {lensfold::remap_table_fast, lensfold::remap_table_balanced, lensfold::remap_table_sharp};

/* Input formats and what they are written as: kept, or subsampled to 4:2:0. */
const std::pair<chroma_format, chroma_format> formats[] = {
	{chroma_format::yuv420, chroma_format::yuv420}, {chroma_format::yuv422, chroma_format::yuv422},
	{chroma_format::yuv422, chroma_format::yuv420}, {chroma_format::yuv444, chroma_format::yuv444},
	{chroma_format::yuv444, chroma_format::yuv420},
};

/* What an identity table gives at sample (x, y) of plane p: the input's own sample, or for chroma
 * subsampled to 4:2:0 the mean of rows 2y and 2y + 1 at the site's column, for 4:4:4 filtered
 * across by [1 2 1] / 4 (left siting) or [1 1] / 2 (centre). */
double predicted(const image &in, int p, uint32_t x, uint32_t y, chroma_format from, chroma_format to,
		 chroma_siting siting)
{
	if (!p || from == to)
		return in.at(p, x, y);
	const auto rows = [&](uint32_t ix) {
		return (in.at(p, ix, 2 * y) + in.at(p, ix, 2 * y + 1)) / 2.0;
	};
	if (from == chroma_format::yuv422)
		return rows(x);
	if (siting == chroma_siting::centre)
		return (rows(2 * x) + rows(2 * x + 1)) / 2;
	return (rows(x ? 2 * x - 1 : 0) + 2 * rows(2 * x) + rows(2 * x + 1)) / 4;
}

} // namespace

TEST(remap_engine, vector_rows_and_threads_equal_the_plain_single_thread_rows)
{
	/* Odd sizes: the last chroma samples cover one luma column or row, the rows end mid-group. */
	const uint32_t in_w = 97, in_h = 53, w = 83, h = 45;
	const std::array<lensfold::remap_table_region, 2> regions = halves(in_w, in_h);
	std::mt19937 rng(28);
	const std::vector<lensfold::remap_table_entry> table = random_table(w, h, in_w, in_h, rng);
	for (const int bits : {8, 10, 12}) {
		for (const int output_bits : {0, 8, 10}) {
			if (output_bits >= bits)
				continue;
			for (const auto &[in_format, out_format] : formats) {
				image in(in_w, in_h, in_format, bits);
				fill_random(in, bits, rng);
				for (const int32_t sampling : samplings) {
					for (const chroma_siting siting :
					     {chroma_siting::left, chroma_siting::centre}) {
						const run_case c{sampling,  bits,       output_bits,
								 in_format, out_format, siting};
						SCOPED_TRACE(testing::Message()
							     << sampling_name(sampling) << " " << bits << " to "
							     << (output_bits ? output_bits : bits) << " bits "
							     << name_of(in_format) << " to " << name_of(out_format)
							     << (siting == chroma_siting::left ? " left" : " centre"));
						const image plain = run(c, table, w, h, regions.data(), in, false, 1);
						const image vector = run(c, table, w, h, regions.data(), in, true, 1);
						const image threaded = run(c, table, w, h, regions.data(), in, true, 5);
						for (int p = 0; p < 3; p++) {
							SCOPED_TRACE(p);
							const std::vector<uint32_t> expected = plain.samples(p);
							EXPECT_EQ(vector.samples(p), expected);
							EXPECT_EQ(threaded.samples(p), expected);
							/* Noise in, detail out: no plane flat. */
							EXPECT_GT(std::set<uint32_t>(expected.begin(), expected.end())
									  .size(),
								  16u);
						}
					}
				}
			}
		}
	}
}

/* The same on a smooth mapping, where the vector rows read each pair of neighbours' texels
 * together (and fall back to reading them apart where they lie too far apart or at the plane's
 * end). */
TEST(remap_engine, vector_rows_equal_the_plain_rows_on_a_smooth_mapping)
{
	const uint32_t in_w = 131, in_h = 61, w = 80, h = 40;
	const std::array<lensfold::remap_table_region, 2> regions = whole_input(in_w, in_h);
	std::mt19937 rng(5);
	const std::vector<lensfold::remap_table_entry> table = smooth_table(w, h, in_w, in_h, rng);
	for (const int bits : {8, 10, 12}) {
		for (const auto &[in_format, out_format] : formats) {
			image in(in_w, in_h, in_format, bits);
			fill_random(in, bits, rng);
			for (const int32_t sampling : samplings) {
				const run_case c{sampling, bits, 0, in_format, out_format, chroma_siting::left};
				SCOPED_TRACE(testing::Message() << sampling_name(sampling) << " " << bits << " bits "
								<< name_of(in_format) << " to " << name_of(out_format));
				const image plain = run(c, table, w, h, regions.data(), in, false, 1);
				const image vector = run(c, table, w, h, regions.data(), in, true, 3);
				for (int p = 0; p < 3; p++)
					EXPECT_EQ(vector.samples(p), plain.samples(p)) << "plane " << p;
			}
		}
	}
}

/* A sample's value is its own entry's alone: Sharp's side taps, kept only for the groups of
 * samples that blend them in, stay each sample's own wherever the samples around it stop
 * blending (whole groups of them and single ones, at a row's start, middle and short last
 * group), in the plain and the vector rows. */
TEST(remap_engine, side_taps_stay_their_samples_own_where_others_stop_blending)
{
	const uint32_t in_w = 97, in_h = 53, w = 83, h = 21;
	const std::array<lensfold::remap_table_region, 2> regions = halves(in_w, in_h);
	std::mt19937 rng(31);
	const std::vector<lensfold::remap_table_entry> table = random_table(w, h, in_w, in_h, rng);
	/* Every other row's groups of eight, and a third of the other samples, made a texel long:
	 * no side taps. */
	std::vector<lensfold::remap_table_entry> shorter = table;
	std::vector<bool> kept(table.size(), true);
	std::bernoulli_distribution single(1.0 / 3.0);
	for (uint32_t y = 0; y < h; y++) {
		for (uint32_t x = 0; x < w; x++) {
			const bool group = (x / 8 + y) % 2 == 0;
			if (!(group || single(rng)))
				continue;
			lensfold::remap_table_entry &e = shorter[size_t(y) * w + x];
			e.major_x = 1.0f;
			e.major_y = 0.0f;
			kept[size_t(y) * w + x] = false;
		}
	}
	for (const int bits : {8, 10}) {
		image in(in_w, in_h, chroma_format::yuv444, bits);
		fill_random(in, bits, rng);
		const run_case c{lensfold::remap_table_sharp, bits, 0, chroma_format::yuv444, chroma_format::yuv444,
				 chroma_siting::left};
		for (const bool vector : {false, true}) {
			SCOPED_TRACE(testing::Message() << bits << " bits, " << (vector ? "vector" : "plain"));
			const image all = run(c, table, w, h, regions.data(), in, vector, 2);
			const image fewer = run(c, shorter, w, h, regions.data(), in, vector, 2);
			size_t compared = 0, differ = 0;
			for (int p = 0; p < 3; p++) {
				for (uint32_t y = 0; y < h; y++) {
					for (uint32_t x = 0; x < w; x++) {
						if (!kept[size_t(y) * w + x])
							continue;
						compared++;
						EXPECT_EQ(fewer.at(p, x, y), all.at(p, x, y))
							<< "plane " << p << " at " << x << ", " << y;
					}
				}
				/* The shortened samples do change: the side taps were read. */
				const std::vector<uint32_t> before = all.samples(p), after = fewer.samples(p);
				for (size_t i = 0; i < kept.size(); i++)
					differ += !kept[i] && after[i] != before[i];
			}
			/* A third of the samples kept as they were, in each of three planes. */
			EXPECT_GT(compared, size_t(w) * h * 3 / 4);
			EXPECT_GT(differ, size_t(w) * h / 4);
		}
	}
}

/* Cr rows that lie apart otherwise than Cb's are read with their own strides: the same output as
 * planes laid out alike, and a frame with other strides than the plan's is told apart. */
TEST(remap_engine, cr_with_a_stride_of_its_own)
{
	const uint32_t in_w = 64, in_h = 40, w = 56, h = 36;
	const std::array<lensfold::remap_table_region, 2> regions = whole_input(in_w, in_h);
	std::mt19937 rng(11);
	const std::vector<lensfold::remap_table_entry> table = random_table(w, h, in_w, in_h, rng);
	for (const int32_t sampling : samplings) {
		SCOPED_TRACE(sampling_name(sampling));
		const run_case c{sampling, 8, 0, chroma_format::yuv420, chroma_format::yuv420, chroma_siting::left};
		image alike(in_w, in_h, c.in, 8), apart(in_w, in_h, c.in, 8, 192);
		fill_random(alike, 8, rng);
		for (int p = 0; p < 3; p++)
			for (uint32_t y = 0; y < alike.height[p]; y++)
				for (uint32_t x = 0; x < alike.width[p]; x++)
					apart.set(p, x, y, alike.at(p, x, y));
		const image a = run(c, table, w, h, regions.data(), alike, true, 3);
		const image b = run(c, table, w, h, regions.data(), apart, true, 3);
		for (int p = 0; p < 3; p++)
			EXPECT_EQ(a.samples(p), b.samples(p)) << p;
	}
	remap_engine::plan_options o{};
	o.input_width = in_w;
	o.input_height = in_h;
	o.bits = 8;
	o.threads = 1;
	const ptrdiff_t strides[3] = {128, 64, 64};
	memcpy(o.input_strides, strides, sizeof(strides));
	remap_engine::plan *plan = remap_engine::make_plan(table.data(), w, h, regions.data(), o);
	ASSERT_NE(plan, nullptr);
	const ptrdiff_t other_cr[3] = {128, 64, 128}, other_cb[3] = {128, 128, 64};
	EXPECT_TRUE(remap_engine::strides_match(plan, strides));
	EXPECT_FALSE(remap_engine::strides_match(plan, other_cr));
	EXPECT_FALSE(remap_engine::strides_match(plan, other_cb));
	remap_engine::free_plan(plan);
}

/* Each output pixel at its own input pixel's centre: luma and kept chroma come back as they are;
 * chroma subsampled to 4:2:0 is filtered to its sites as MPEG-2's encoders do, the mean of rows
 * 2y and 2y + 1, and for 4:4:4 across [1 2 1] / 4 about column 2x ("left") or [1 1] / 2 over
 * columns 2x and 2x + 1 ("centre"); fewer output bits are the input's rounded. Balanced's bilinear
 * centre is exact there; its side taps' mean of three may move a value by a rounding, hence a code
 * value's tolerance. The last row and column, whose taps are clamped, are left out. */
TEST(remap_engine, identity_table_gives_the_input_at_its_siting)
{
	const uint32_t w = 70, h = 46;
	const std::array<lensfold::remap_table_region, 2> regions = whole_input(w, h);
	std::vector<lensfold::remap_table_entry> table(size_t(w) * h);
	for (uint32_t y = 0; y < h; y++)
		for (uint32_t x = 0; x < w; x++)
			table[size_t(y) * w + x] = {float(x) + 0.5f, float(y) + 0.5f, 1.0f, 1.0f, 0.0f, 0};
	std::mt19937 rng(7);
	for (const int bits : {8, 10, 12}) {
		for (const int output_bits : {0, 8, 10}) {
			if (output_bits >= bits)
				continue;
			const int shift = output_bits ? bits - output_bits : 0;
			const uint32_t top = (1u << (output_bits ? output_bits : bits)) - 1;
			const auto rounded = [&](double v) {
				return std::min(uint32_t(v / (1 << shift) + 0.5), top);
			};
			for (const auto &[in_format, out_format] : formats) {
				for (const chroma_siting siting : {chroma_siting::left, chroma_siting::centre}) {
					SCOPED_TRACE(testing::Message()
						     << bits << " to " << (output_bits ? output_bits : bits) << " bits "
						     << name_of(in_format) << " to " << name_of(out_format)
						     << (siting == chroma_siting::left ? " left" : " centre"));
					image in(w, h, in_format, bits);
					fill_random(in, bits, rng);
					const run_case c{lensfold::remap_table_balanced,
							 bits,
							 output_bits,
							 in_format,
							 out_format,
							 siting};
					const image out = run(c, table, w, h, regions.data(), in, true, 2);
					for (int p = 0; p < 3; p++) {
						int worst = 0;
						for (uint32_t y = 0; y + 1 < out.height[p]; y++) {
							for (uint32_t x = 0; x + 1 < out.width[p]; x++) {
								const double expected = predicted(
									in, p, x, y, in_format, out_format, siting);
								const int d =
									int(out.at(p, x, y)) - int(rounded(expected));
								worst = std::max(worst, std::abs(d));
							}
						}
						EXPECT_LE(worst, 1) << "plane " << p;
					}
				}
			}
		}
	}
}

namespace {

/* A grid of two eyes side by side over the input's halves, each eye of four triangles: its upper
 * half a quad whose v is alike along each row (as the filter's meshes give it), its lower half one
 * whose v also changes across (sheared), which the grid interpolates both ways. The nodes are a
 * smooth bend of the eye's half of the input, wobbled by the seed, their rho reaching past the
 * circle (1) in the eye's corners: black, smoothed edges and clamped taps. */
lensfold::mapping_grid synthetic_grid(uint32_t w, uint32_t h, uint32_t in_w, uint32_t in_h, int32_t sampling)
{
	lensfold::mapping_grid g{};
	g.input_width = in_w;
	g.input_height = in_h;
	g.width = w;
	g.height = h;
	g.sampling = sampling;
	g.eyes = 2;
	g.nodes_u = (w / 2 + 7) / 8 + 3;
	g.nodes_v = (h + 7) / 8 + 3;
	const float half_w = float(w) / 2.0f, mid = float(h) / 2.0f;
	for (uint32_t e = 0; e < 2; e++) {
		lensfold::grid_eye &eye = g.eye[e];
		g.regions[e] = {float(e) * float(in_w) / 2.0f, 0.0f, float(e + 1) * float(in_w) / 2.0f, float(in_h)};
		eye.fisheye = 1;
		eye.lo_x = 0.5 * e;
		eye.hi_x = 0.5 * (e + 1);
		eye.lo_y = 0.0;
		eye.hi_y = 1.0;
		const float x0 = half_w * float(e), x1 = x0 + half_w, y1 = float(h);
		const auto corner = [&](float x, float y, float shear) {
			return std::array<float, 4>{x, y, (x - x0) / half_w, y / y1 + shear * (x - x0) / half_w};
		};
		const std::array<float, 4> quads[2][4] = {
			{corner(x0, 0, 0), corner(x1, 0, 0), corner(x1, mid, 0), corner(x0, mid, 0)},
			{corner(x0, mid, 0.1f), corner(x1, mid, 0.1f), corner(x1, y1, 0.1f), corner(x0, y1, 0.1f)}};
		uint32_t n = 0;
		for (const auto &q : quads) {
			for (const std::array<int, 3> &corners :
			     {std::array<int, 3>{0, 1, 2}, std::array<int, 3>{0, 2, 3}}) {
				lensfold::grid_triangle &t = eye.triangles[n++];
				for (int k = 0; k < 3; k++) {
					t.x[k] = q[corners[k]][0];
					t.y[k] = q[corners[k]][1];
					t.u[k] = q[corners[k]][2];
					t.v[k] = q[corners[k]][3];
				}
			}
		}
		/* The rest of the mesh's triangles empty, as a level with fewer draws them. */
		for (; n < lensfold::grid_triangles_per_eye; n++)
			eye.triangles[n] = lensfold::grid_triangle{};
	}
	return g;
}

std::vector<float> synthetic_nodes(const lensfold::mapping_grid &g, double seed)
{
	std::vector<float> nodes(lensfold::mapping_grid_node_floats(g));
	float *n = nodes.data();
	for (uint32_t e = 0; e < g.eyes; e++) {
		for (uint32_t j = 0; j < g.nodes_v; j++) {
			const double v = (double(j) - 1.0) / double(g.nodes_v - 3);
			for (uint32_t i = 0; i < g.nodes_u; i++, n += 3) {
				const double u = (double(i) - 1.0) / double(g.nodes_u - 3);
				const double bend = 0.04 * std::sin(3.0 * u + seed) * std::cos(2.0 * v);
				n[0] = float((0.5 * e + 0.5 * (u + bend)) * g.input_width);
				n[1] = float((v + bend * (1.0 - v)) * g.input_height);
				n[2] = float(1.1 * std::hypot(u - 0.5, v - 0.5) / 0.5);
			}
		}
	}
	return nodes;
}

/* The plan's output for a case from the grid (turning or kept), with threads threads, for one frame
 * after each set of nodes in turn. */
std::vector<image> run_grid(const run_case &c, const lensfold::mapping_grid &g,
			    const std::vector<std::vector<float>> &node_sets, image &in, bool turning, unsigned threads)
{
	remap_engine::plan_options o = options_of(c, in, threads);
	o.turning = turning;
	std::vector<image> frames;
	remap_engine::plan *plan = remap_engine::make_grid_plan(g, node_sets[0].data(), o);
	EXPECT_NE(plan, nullptr);
	if (!plan)
		return frames;
	for (const std::vector<float> &nodes : node_sets) {
		frames.emplace_back(g.width, g.height, c.out, c.output_bits ? c.output_bits : c.bits);
		remap_engine::set_plan_grid(plan, nodes.data());
		remap_engine::run_plan(plan, in.picture(), frames.back().picture());
	}
	remap_engine::free_plan(plan);
	return frames;
}

} // namespace

/* A plan from the mapping grid, its taps derived once and kept, gives the output of the plan made
 * from the grid's rows as a per-pixel table, bit for bit, frame after frame of new nodes, at every
 * sampling, bit depth and chroma format, on one thread and five: the same taps made at another
 * time; and a plan deriving them band by band as each frame runs (turning), that of the table of
 * the rows made from the grid's points (a point a pixel, which its neighbours' steps take). The
 * tables' rows are worked out one pixel at a time, the plans' four at a time where the CPU can. */
TEST(remap_engine, grid_plans_equal_the_plan_of_the_grids_rows)
{
	const uint32_t in_w = 97, in_h = 53, w = 83, h = 45;
	std::mt19937 rng(30);
	for (const int32_t sampling : samplings) {
		const lensfold::mapping_grid g = synthetic_grid(w, h, in_w, in_h, sampling);
		const std::vector<std::vector<float>> node_sets = {synthetic_nodes(g, 0.0), synthetic_nodes(g, 1.0)};
		std::vector<std::vector<lensfold::remap_table_entry>> tables, point_tables;
		lensfold::use_vector_grid_rows(false);
		for (const std::vector<float> &nodes : node_sets) {
			tables.emplace_back(size_t(w) * h);
			for (uint32_t y = 0; y < h; y++)
				lensfold::mapping_grid_row(g, nodes.data(), y, tables.back().data() + size_t(y) * w);
			point_tables.push_back(unit::rows_from_points(g, nodes.data()));
		}
		lensfold::use_vector_grid_rows(true);
		for (const auto &[bits, output_bits] : {std::pair{8, 0}, std::pair{10, 0}, std::pair{10, 8}}) {
			for (const auto &[in_format, out_format] : formats) {
				image in(in_w, in_h, in_format, bits);
				fill_random(in, bits, rng);
				for (const chroma_siting siting : {chroma_siting::left, chroma_siting::centre}) {
					const run_case c{sampling, bits, output_bits, in_format, out_format, siting};
					SCOPED_TRACE(testing::Message()
						     << sampling_name(sampling) << " " << bits << " to "
						     << (output_bits ? output_bits : bits) << " bits "
						     << name_of(in_format) << " to " << name_of(out_format)
						     << (siting == chroma_siting::left ? " left" : " centre"));
					const std::vector<image> turning = run_grid(c, g, node_sets, in, true, 5);
					const std::vector<image> one = run_grid(c, g, node_sets, in, true, 1);
					const std::vector<image> kept = run_grid(c, g, node_sets, in, false, 5);
					ASSERT_EQ(turning.size(), node_sets.size());
					for (size_t f = 0; f < node_sets.size(); f++) {
						const image table = run(c, tables[f], w, h, g.regions, in, true, 1);
						const image points =
							run(c, point_tables[f], w, h, g.regions, in, true, 1);
						for (int p = 0; p < 3; p++) {
							SCOPED_TRACE(testing::Message()
								     << "frame " << f << " plane " << p);
							const std::vector<uint32_t> expected = table.samples(p);
							EXPECT_EQ(turning[f].samples(p), points.samples(p));
							EXPECT_EQ(one[f].samples(p), points.samples(p));
							EXPECT_EQ(kept[f].samples(p), expected);
							EXPECT_GT(std::set<uint32_t>(expected.begin(), expected.end())
									  .size(),
								  16u);
						}
					}
				}
			}
		}
	}
}
