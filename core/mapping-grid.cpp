/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The mapping grid (see mapping-grid.h) over the filter's lens model (lensfold-remap.h). */

#include "mapping-grid.h"
#include "vector-compare.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace lensfold {

namespace {

constexpr double pi = 3.14159265358979323846;

double saturate(double x)
{
	return x < 0.0 ? 0.0 : x > 1.0 ? 1.0 : x;
}

/* Catmull-Rom's weights of the four nodes around a point t of the way from the second to the
 * third. */
void spline_weights(double t, double w[4])
{
	const double t2 = t * t, t3 = t2 * t;
	w[0] = 0.5 * (-t + 2.0 * t2 - t3);
	w[1] = 0.5 * (2.0 - 5.0 * t2 + 3.0 * t3);
	w[2] = 0.5 * (t + 4.0 * t2 - 3.0 * t3);
	w[3] = 0.5 * (t3 - t2);
}

/* The node cell of a coordinate in 0..1 (nodes count nodes, one beyond each end) and where in it. */
uint32_t spline_cell(double c, uint32_t nodes, double &t)
{
	const double g = c * double(nodes - 3) + 1.0;
	const uint32_t i = uint32_t(std::clamp(std::floor(g), 1.0, double(nodes - 3)));
	t = g - double(i);
	return i;
}

struct grid_point {
	double x, y, rho; /* input pixels; rho */
};

/* The most nodes across that a row's lines below keep on the stack; wider grids interpolate
 * both ways at every point. */
constexpr uint32_t most_line_nodes = 1024;

/* One eye's nodes interpolated down to a texture coordinate v, for every node across: a row's
 * pixels then interpolate across alone. */
struct grid_line {
	double v;
	bool made;
	double at[most_line_nodes * 3]; /* x, y, rho per node */
};

/* A coordinate as the eye's lookup holds it: a lens within the eye, as the remap texture's
 * clamped lookup does (a rectangle is exact, and the spline of its straight lines as well). */
double held(const grid_eye &eye, double c)
{
	return eye.fisheye ? std::clamp(c, 0.0, 1.0) : c;
}

void make_line(const mapping_grid &g, const float *eye_nodes, double v, grid_line &line)
{
	double ty, wy[4];
	const uint32_t j = spline_cell(v, g.nodes_v, ty);
	spline_weights(ty, wy);
	const float *rows[4];
	for (uint32_t b = 0; b < 4; b++)
		rows[b] = eye_nodes + size_t(j - 1 + b) * g.nodes_u * 3;
	for (uint32_t i = 0; i < g.nodes_u * 3; i++)
		line.at[i] = wy[0] * double(rows[0][i]) + wy[1] * double(rows[1][i]) + wy[2] * double(rows[2][i]) +
			     wy[3] * double(rows[3][i]);
	line.v = v;
	line.made = true;
}

/* The line for v, made anew unless it is the one held (a row's triangles share their v). */
const grid_line &line_for(const mapping_grid &g, const float *eye_nodes, double v, grid_line &line)
{
	if (!line.made || std::fabs(line.v - v) > 1e-12)
		make_line(g, eye_nodes, v, line);
	return line;
}

grid_point line_at(const mapping_grid &g, const grid_line &line, double u)
{
	double tx, wx[4];
	const uint32_t i = spline_cell(u, g.nodes_u, tx);
	spline_weights(tx, wx);
	const double *n = line.at + size_t(i - 1) * 3;
	grid_point p;
	p.x = wx[0] * n[0] + wx[1] * n[3] + wx[2] * n[6] + wx[3] * n[9];
	p.y = wx[0] * n[1] + wx[1] * n[4] + wx[2] * n[7] + wx[3] * n[10];
	p.rho = wx[0] * n[2] + wx[1] * n[5] + wx[2] * n[8] + wx[3] * n[11];
	return p;
}

/* The grid's interpolation of one eye's nodes at the texture coordinate (u, v), both ways. */
grid_point grid_at(const mapping_grid &g, const grid_eye &eye, const float *eye_nodes, double u, double v)
{
	double tx, ty, wx[4], wy[4];
	const uint32_t i = spline_cell(held(eye, u), g.nodes_u, tx);
	const uint32_t j = spline_cell(held(eye, v), g.nodes_v, ty);
	spline_weights(tx, wx);
	spline_weights(ty, wy);
	double sum[3] = {0.0, 0.0, 0.0};
	for (uint32_t b = 0; b < 4; b++) {
		const float *n = eye_nodes + (size_t(j - 1 + b) * g.nodes_u + (i - 1)) * 3;
		double across[3] = {0.0, 0.0, 0.0};
		for (uint32_t a = 0; a < 4; a++)
			for (uint32_t k = 0; k < 3; k++)
				across[k] += wx[a] * double(n[a * 3 + k]);
		for (uint32_t k = 0; k < 3; k++)
			sum[k] += wy[b] * across[k];
	}
	return {sum[0], sum[1], sum[2]};
}

double length(double x, double y)
{
	return std::sqrt(x * x + y * y);
}

/* Edge function of (a, b) at p: positive on the inner side of a clockwise triangle (y down). */
double edge_at(const grid_triangle &t, int a, int b, double x, double y)
{
	return (double(t.x[b]) - t.x[a]) * (y - t.y[a]) - (double(t.y[b]) - t.y[a]) * (x - t.x[a]);
}

/* A triangle as one output row meets it: the plane of u and v over it (their steps per pixel
 * across and down), the row's pixels x0 .. x1 it may cover, and the side its inside lies on; or
 * none (degenerate, or beside the row). */
struct triangle_span {
	bool none;
	double du_x, du_y, dv_x, dv_y;
	double sign;
	int64_t x0, x1;
};

triangle_span span_of(const mapping_grid &g, const grid_triangle &t, uint32_t y)
{
	triangle_span s{};
	s.none = true;
	const double area = edge_at(t, 0, 1, t.x[2], t.y[2]);
	if (std::fabs(area) < 1e-12)
		return s;
	const double min_y = std::min({t.y[0], t.y[1], t.y[2]}), max_y = std::max({t.y[0], t.y[1], t.y[2]});
	if (int64_t(y) < int64_t(std::floor(min_y - 0.5)) || int64_t(y) > int64_t(std::ceil(max_y - 0.5)))
		return s;
	const double ab_u = double(t.u[1]) - t.u[0], ac_u = double(t.u[2]) - t.u[0];
	const double ab_v = double(t.v[1]) - t.v[0], ac_v = double(t.v[2]) - t.v[0];
	const double abx = double(t.x[1]) - t.x[0], aby = double(t.y[1]) - t.y[0];
	const double acx = double(t.x[2]) - t.x[0], acy = double(t.y[2]) - t.y[0];
	const double det = abx * acy - acx * aby;
	s.du_x = (ab_u * acy - ac_u * aby) / det;
	s.du_y = (ac_u * abx - ab_u * acx) / det;
	s.dv_x = (ab_v * acy - ac_v * aby) / det;
	s.dv_y = (ac_v * abx - ab_v * acx) / det;
	const double min_x = std::min({t.x[0], t.x[1], t.x[2]}), max_x = std::max({t.x[0], t.x[1], t.x[2]});
	s.x0 = std::max<int64_t>(0, int64_t(std::floor(min_x - 0.5)));
	s.x1 = std::min<int64_t>(int64_t(g.width) - 1, int64_t(std::ceil(max_x - 0.5)));
	s.sign = area > 0 ? 1.0 : -1.0;
	/* The row's pixels inside each edge, a pixel wider either way than the line's crossing (the
	 * edge tests decide each pixel): over the triangle's span alone rather than its bounding
	 * box's, which the mesh's slanted triangles would fill mostly with pixels outside. */
	const double cy = double(y) + 0.5;
	double lo = -1e300, hi = 1e300;
	for (int a = 0; a < 3; a++) {
		const int b = (a + 1) % 3;
		/* sign * edge_at(t, a, b, cx, cy) = c0 + k * cx */
		const double k = -s.sign * (double(t.y[b]) - t.y[a]);
		const double c0 =
			s.sign * ((double(t.x[b]) - t.x[a]) * (cy - t.y[a]) + (double(t.y[b]) - t.y[a]) * t.x[a]);
		if (k > 0)
			lo = std::max(lo, -c0 / k);
		else if (k < 0)
			hi = std::min(hi, -c0 / k);
		else if (c0 < 0)
			return s;
	}
	if (lo > hi + 2.0)
		return s;
	if (lo > -1e300)
		s.x0 = std::max<int64_t>(s.x0, int64_t(std::floor(std::max(lo, -1.0) - 0.5)) - 1);
	if (hi < 1e300)
		s.x1 = std::min<int64_t>(s.x1, int64_t(std::ceil(std::min(hi, double(g.width) + 1.0) - 0.5)) + 1);
	s.none = s.x0 > s.x1;
	return s;
}

bool inside_triangle(const grid_triangle &t, double sign, double cx, double cy)
{
	return !(sign * edge_at(t, 0, 1, cx, cy) < 0 || sign * edge_at(t, 1, 2, cx, cy) < 0 ||
		 sign * edge_at(t, 2, 0, cx, cy) < 0);
}

/* The entry of one pixel, as the table's entry_at() works it out from the model at its texture
 * coordinate (p) and at the next pixel's across (px) and down (py) along the same triangle. */
remap_table_entry entry_from_points(const mapping_grid &g, const grid_eye &eye, uint32_t region, const grid_point &p,
				    const grid_point &px, const grid_point &py)
{
	const double sx_x = px.x - p.x, sx_y = px.y - p.y;
	const double sy_x = py.x - p.x, sy_y = py.y - p.y;
	const double len_x = length(sx_x, sx_y), len_y = length(sy_x, sy_y);

	remap_table_entry e;
	e.x = float(p.x);
	e.y = float(p.y);
	e.major_x = float(len_x > len_y ? sx_x : sy_x);
	e.major_y = float(len_x > len_y ? sx_y : sy_y);
	e.region = region;
	e.coverage = 1.0f;
	if (eye.fisheye) {
		/* The circle's edge and the half's, each smoothed over an output pixel. */
		const double width = g.input_width, height = g.input_height;
		const double rho_step = length(px.rho - p.rho, py.rho - p.rho);
		const double inside = saturate((1.0 - p.rho) / std::max(rho_step, 1e-8) + 0.5);
		const double edge_x = std::min(p.x - eye.lo_x * width, eye.hi_x * width - p.x);
		const double edge_y = std::min(p.y - eye.lo_y * height, eye.hi_y * height - p.y);
		const double step_x = length(px.x - p.x, py.x - p.x);
		const double step_y = length(px.y - p.y, py.y - p.y);
		const double in_x = saturate(edge_x / std::max(step_x, 1e-8 * width) + 0.5);
		const double in_y = saturate(edge_y / std::max(step_y, 1e-8 * height) + 0.5);
		e.coverage = float(inside * in_x * in_y);
	}
	return e;
}

/* Four pixels of a row at once, with AVX2 in doubles: the operations of spline_cell,
 * spline_weights, line_at and entry_from_points in the same order, without fused multiply-adds
 * (the functions are built for AVX2 alone), and std::min, std::max, std::clamp and saturate as
 * the library's comparisons pick, so every lane's entry equals the scalar code's bit for bit. */
struct grid_points4 {
	__m256d x, y, rho;
};

__attribute__((target("avx2"))) inline __m256d saturate4(__m256d x)
{
	const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0);
	const __m256d high = _mm256_blendv_pd(x, one, _mm256_cmp_pd(x, one, _CMP_GT_OQ));
	return _mm256_blendv_pd(high, zero, _mm256_cmp_pd(x, zero, _CMP_LT_OQ));
}

__attribute__((target("avx2"))) inline __m256d length4(__m256d x, __m256d y)
{
	return _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(x, x), _mm256_mul_pd(y, y)));
}

__attribute__((target("avx2"))) inline __m256d held4(const grid_eye &eye, __m256d c)
{
	return eye.fisheye ? clamp4(c, _mm256_setzero_pd(), _mm256_set1_pd(1.0)) : c;
}

/* Four doubles at base[at[k]], gathered; the masked gather from zeros, as the plain one's undefined
 * start trips GCC's warning. */
__attribute__((target("avx2"))) inline __m256d gather4(const double *base, __m128i at)
{
	return _mm256_mask_i32gather_pd(_mm256_setzero_pd(), base, at, _mm256_castsi256_pd(_mm256_set1_epi64x(-1)), 8);
}

/* line_at() of four coordinates: the nodes of a cell broadcast where the four share it (as the
 * pixels of a row mostly do, a cell being several pixels wide), gathered otherwise. */
__attribute__((target("avx2"))) inline grid_points4 line_at4(const mapping_grid &g, const grid_line &line, __m256d u)
{
	const __m256d g4 = _mm256_add_pd(_mm256_mul_pd(u, _mm256_set1_pd(double(g.nodes_u - 3))), _mm256_set1_pd(1.0));
	const __m256d cell = clamp4(_mm256_floor_pd(g4), _mm256_set1_pd(1.0), _mm256_set1_pd(double(g.nodes_u - 3)));
	const __m256d t = _mm256_sub_pd(g4, cell);
	const __m256d half = _mm256_set1_pd(0.5);
	const __m256d t2 = _mm256_mul_pd(t, t), t3 = _mm256_mul_pd(t2, t);
	const __m256d neg_t = _mm256_xor_pd(t, _mm256_set1_pd(-0.0));
	__m256d w[4];
	w[0] = _mm256_mul_pd(half, _mm256_sub_pd(_mm256_add_pd(neg_t, _mm256_mul_pd(_mm256_set1_pd(2.0), t2)), t3));
	w[1] = _mm256_mul_pd(half,
			     _mm256_add_pd(_mm256_sub_pd(_mm256_set1_pd(2.0), _mm256_mul_pd(_mm256_set1_pd(5.0), t2)),
					   _mm256_mul_pd(_mm256_set1_pd(3.0), t3)));
	w[2] = _mm256_mul_pd(half, _mm256_sub_pd(_mm256_add_pd(t, _mm256_mul_pd(_mm256_set1_pd(4.0), t2)),
						 _mm256_mul_pd(_mm256_set1_pd(3.0), t3)));
	w[3] = _mm256_mul_pd(half, _mm256_sub_pd(t3, t2));
	const __m128i i = _mm256_cvttpd_epi32(cell);
	const __m128i first = _mm_shuffle_epi32(i, 0);
	const bool shared = _mm_movemask_epi8(_mm_cmpeq_epi32(i, first)) == 0xffff;
	__m256d sum[3];
	if (shared) {
		const double *n = line.at + size_t(_mm_cvtsi128_si32(i) - 1) * 3;
		for (int k = 0; k < 3; k++) {
			__m256d s = _mm256_mul_pd(w[0], _mm256_set1_pd(n[k]));
			for (int a = 1; a < 4; a++)
				s = _mm256_add_pd(s, _mm256_mul_pd(w[a], _mm256_set1_pd(n[a * 3 + k])));
			sum[k] = s;
		}
	} else {
		const __m128i at = _mm_mullo_epi32(_mm_sub_epi32(i, _mm_set1_epi32(1)), _mm_set1_epi32(3));
		for (int k = 0; k < 3; k++) {
			__m256d s = _mm256_mul_pd(w[0], gather4(line.at + k, at));
			for (int a = 1; a < 4; a++)
				s = _mm256_add_pd(s, _mm256_mul_pd(w[a], gather4(line.at + a * 3 + k, at)));
			sum[k] = s;
		}
	}
	return {sum[0], sum[1], sum[2]};
}

/* saturate(a / b + 0.5) of a distance a to an edge over a step b > 0: 1 without the division
 * where every lane's a is at least its b, whose quotient rounds to no less than 1 then. */
__attribute__((target("avx2"))) inline __m256d edge_share4(__m256d a, __m256d b)
{
	if (_mm256_movemask_pd(_mm256_cmp_pd(a, b, _CMP_GE_OQ)) == 0xf)
		return _mm256_set1_pd(1.0);
	return saturate4(_mm256_add_pd(_mm256_div_pd(a, b), _mm256_set1_pd(0.5)));
}

/* entry_from_points() of four pixels, into the lanes' fields. */
struct entries4 {
	alignas(32) double x[4], y[4], major_x[4], major_y[4], coverage[4];
};

__attribute__((target("avx2"))) void entries_from_points4(const mapping_grid &g, const grid_eye &eye,
							  const grid_points4 &p, const grid_points4 &px,
							  const grid_points4 &py, entries4 &e)
{
	const __m256d sx_x = _mm256_sub_pd(px.x, p.x), sx_y = _mm256_sub_pd(px.y, p.y);
	const __m256d sy_x = _mm256_sub_pd(py.x, p.x), sy_y = _mm256_sub_pd(py.y, p.y);
	const __m256d len_x = length4(sx_x, sx_y), len_y = length4(sy_x, sy_y);
	const __m256d across = _mm256_cmp_pd(len_x, len_y, _CMP_GT_OQ);
	_mm256_store_pd(e.x, p.x);
	_mm256_store_pd(e.y, p.y);
	_mm256_store_pd(e.major_x, _mm256_blendv_pd(sy_x, sx_x, across));
	_mm256_store_pd(e.major_y, _mm256_blendv_pd(sy_y, sx_y, across));
	if (!eye.fisheye) {
		_mm256_store_pd(e.coverage, _mm256_set1_pd(1.0));
		return;
	}
	const double width = g.input_width, height = g.input_height;
	const __m256d one = _mm256_set1_pd(1.0);
	const __m256d rho_step = length4(_mm256_sub_pd(px.rho, p.rho), _mm256_sub_pd(py.rho, p.rho));
	const __m256d inside = edge_share4(_mm256_sub_pd(one, p.rho), max4(rho_step, _mm256_set1_pd(1e-8)));
	const __m256d edge_x = min4(_mm256_sub_pd(p.x, _mm256_set1_pd(eye.lo_x * width)),
				    _mm256_sub_pd(_mm256_set1_pd(eye.hi_x * width), p.x));
	const __m256d edge_y = min4(_mm256_sub_pd(p.y, _mm256_set1_pd(eye.lo_y * height)),
				    _mm256_sub_pd(_mm256_set1_pd(eye.hi_y * height), p.y));
	const __m256d step_x = length4(_mm256_sub_pd(px.x, p.x), _mm256_sub_pd(py.x, p.x));
	const __m256d step_y = length4(_mm256_sub_pd(px.y, p.y), _mm256_sub_pd(py.y, p.y));
	const __m256d in_x = edge_share4(edge_x, max4(step_x, _mm256_set1_pd(1e-8 * width)));
	const __m256d in_y = edge_share4(edge_y, max4(step_y, _mm256_set1_pd(1e-8 * height)));
	_mm256_store_pd(e.coverage, _mm256_mul_pd(_mm256_mul_pd(inside, in_x), in_y));
}

/* The lanes (bits 0 to 3) of pixel centres cx on row cy outside the triangle: edge_at() of its
 * three edges, their first product alike along the row. */
__attribute__((target("avx2"))) inline int outside_lanes4(const grid_triangle &t, double cy, double sign, __m256d cx)
{
	int outside = 0;
	for (int a = 0; a < 3; a++) {
		const int b = (a + 1) % 3;
		const double first = (double(t.x[b]) - t.x[a]) * (cy - t.y[a]);
		const __m256d edge =
			_mm256_sub_pd(_mm256_set1_pd(first), _mm256_mul_pd(_mm256_set1_pd(double(t.y[b]) - t.y[a]),
									   _mm256_sub_pd(cx, _mm256_set1_pd(t.x[a]))));
		outside |= _mm256_movemask_pd(
			_mm256_cmp_pd(_mm256_mul_pd(_mm256_set1_pd(sign), edge), _mm256_setzero_pd(), _CMP_LT_OQ));
	}
	return outside;
}

/* u at pixel centres cx on row cy, as the scalar loop works it out. */
__attribute__((target("avx2"))) inline __m256d u_at4(const grid_triangle &t, double du_x, double du_y, __m256d cx,
						     double cy)
{
	return _mm256_add_pd(
		_mm256_add_pd(_mm256_set1_pd(t.u[0]),
			      _mm256_mul_pd(_mm256_set1_pd(du_x), _mm256_sub_pd(cx, _mm256_set1_pd(t.x[0])))),
		_mm256_set1_pd(du_y * (cy - t.y[0])));
}

__attribute__((target("avx2"))) inline __m256d centres4(int64_t x)
{
	return _mm256_add_pd(_mm256_set_pd(double(x + 3), double(x + 2), double(x + 1), double(x)),
			     _mm256_set1_pd(0.5));
}

/* A triangle's pixels x0 .. x1 of row y whose v is alike along the row (dv_x 0), four at a time:
 * the lanes inside the triangle and not yet reached get their entries, as the scalar loop gives
 * them; returns the first pixel left for it (fewer than four remain). */
__attribute__((target("avx2"))) int64_t triangle_row4(const mapping_grid &g, const grid_eye &eye, uint32_t region,
						      const float *eye_nodes, const grid_triangle &t, double cy,
						      double sign, const double plane[4], int64_t x0, int64_t x1,
						      grid_line &here, grid_line &below, remap_table_entry *row)
{
	const double du_x = plane[0], du_y = plane[1], dv_x = plane[2], dv_y = plane[3];
	int64_t x = x0;
	for (; x + 3 <= x1; x += 4) {
		const __m256d cx = centres4(x);
		const int outside = outside_lanes4(t, cy, sign, cx);
		bool any = false, in[4];
		for (int k = 0; k < 4; k++) {
			in[k] = row[x + k].region == UINT32_MAX && !(outside >> k & 1);
			any = any || in[k];
		}
		if (!any)
			continue;
		/* v is the same at every pixel of the row (its step across is 0). */
		const double cx0 = double(x) + 0.5;
		const double v = t.v[0] + dv_x * (cx0 - t.x[0]) + dv_y * (cy - t.y[0]);
		const grid_line &at = line_for(g, eye_nodes, held(eye, v), here);
		const grid_line &next = line_for(g, eye_nodes, held(eye, v + dv_y), below);
		const __m256d u = u_at4(t, du_x, du_y, cx, cy);
		const grid_points4 p = line_at4(g, at, held4(eye, u));
		const grid_points4 px = line_at4(g, at, held4(eye, _mm256_add_pd(u, _mm256_set1_pd(du_x))));
		const grid_points4 py = line_at4(g, next, held4(eye, _mm256_add_pd(u, _mm256_set1_pd(du_y))));
		entries4 e;
		entries_from_points4(g, eye, p, px, py, e);
		for (int k = 0; k < 4; k++)
			if (in[k])
				row[x + k] = remap_table_entry{float(e.x[k]),        float(e.y[k]),
							       float(e.coverage[k]), float(e.major_x[k]),
							       float(e.major_y[k]),  region};
	}
	return x;
}

/* triangle_row4's points alone: a triangle's pixels x0 .. x1 of row y (v alike along it) not yet
 * reached get their position and rho, the eye and the triangle; returns the first pixel left for
 * the scalar loop. */
__attribute__((target("avx2"))) int64_t triangle_points4(const mapping_grid &g, const grid_eye &eye, uint8_t eye_index,
							 uint8_t triangle, const float *eye_nodes,
							 const triangle_span &span, const grid_triangle &t, double cy,
							 grid_line &here, grid_row_points &row)
{
	int64_t x = span.x0;
	for (; x + 3 <= span.x1; x += 4) {
		/* All four reached already (by the triangles before, whose spans meet this one's). */
		uint32_t owners;
		memcpy(&owners, row.eye + x, 4);
		if (!(((~owners) - 0x01010101u) & owners & 0x80808080u))
			continue;
		const __m256d cx = centres4(x);
		const int outside = outside_lanes4(t, cy, span.sign, cx);
		bool any = false, all = true, in[4];
		for (int k = 0; k < 4; k++) {
			in[k] = row.eye[x + k] == grid_no_eye && !(outside >> k & 1);
			any = any || in[k];
			all = all && in[k];
		}
		if (!any)
			continue;
		const double v = t.v[0] + span.dv_x * (double(x) + 0.5 - t.x[0]) + span.dv_y * (cy - t.y[0]);
		const grid_line &at = line_for(g, eye_nodes, held(eye, v), here);
		const grid_points4 p = line_at4(g, at, held4(eye, u_at4(t, span.du_x, span.du_y, cx, cy)));
		if (all) {
			_mm256_storeu_pd(row.x + x, p.x);
			_mm256_storeu_pd(row.y + x, p.y);
			_mm256_storeu_pd(row.rho + x, p.rho);
			memset(row.eye + x, eye_index, 4);
			memset(row.triangle + x, triangle, 4);
			continue;
		}
		alignas(32) double px[4], py[4], prho[4];
		_mm256_store_pd(px, p.x);
		_mm256_store_pd(py, p.y);
		_mm256_store_pd(prho, p.rho);
		for (int k = 0; k < 4; k++) {
			if (!in[k])
				continue;
			row.x[x + k] = px[k];
			row.y[x + k] = py[k];
			row.rho[x + k] = prho[k];
			row.eye[x + k] = eye_index;
			row.triangle[x + k] = triangle;
		}
	}
	return x;
}

/* Whether pixels x .. x + count - 1 of a row of points all lie in triangle t of eye e. */
inline bool all_on(const grid_row_points &r, int64_t x, int count, uint8_t e, uint8_t t)
{
	for (int k = 0; k < count; k++)
		if (r.eye[x + k] != e || r.triangle[x + k] != t)
			return false;
	return true;
}

/* mapping_grid_row_from_points's pixels four at a time, where the four, their neighbours across
 * and the four below lie on one triangle; returns the first pixel left for the scalar loop. */
__attribute__((target("avx2"))) int64_t entries_from_rows4(const mapping_grid &g, int64_t x,
							   const grid_row_points &here, const grid_row_points &below,
							   remap_table_entry *row)
{
	for (; x + 4 < int64_t(g.width); x += 4) {
		const uint8_t e = here.eye[x], t = here.triangle[x];
		if (e == grid_no_eye || !all_on(here, x, 5, e, t) || !all_on(below, x, 4, e, t))
			return x;
		const grid_points4 p{_mm256_loadu_pd(here.x + x), _mm256_loadu_pd(here.y + x),
				     _mm256_loadu_pd(here.rho + x)};
		const grid_points4 px{_mm256_loadu_pd(here.x + x + 1), _mm256_loadu_pd(here.y + x + 1),
				      _mm256_loadu_pd(here.rho + x + 1)};
		const grid_points4 py{_mm256_loadu_pd(below.x + x), _mm256_loadu_pd(below.y + x),
				      _mm256_loadu_pd(below.rho + x)};
		entries4 out;
		entries_from_points4(g, g.eye[e], p, px, py, out);
		for (int k = 0; k < 4; k++)
			row[x + k] = remap_table_entry{float(out.x[k]),        float(out.y[k]),
						       float(out.coverage[k]), float(out.major_x[k]),
						       float(out.major_y[k]),  e};
	}
	return x;
}

/* Asked of the CPU while the module's globals are made: its description read first, in case
 * the library's own constructor that reads it has not run yet. */
bool has_avx2 = [] {
	__builtin_cpu_init();
	return __builtin_cpu_supports("avx2") != 0;
}();

} // namespace

grid_lens grid_lens_of(const remap_lens &lens, int32_t projection)
{
	grid_lens g;
	g.uv_scale[0] = lens.uv_scale.x;
	g.uv_scale[1] = lens.uv_scale.y;
	g.uv_offset[0] = lens.uv_offset.x;
	g.uv_offset[1] = lens.uv_offset.y;
	g.fov = lens.fov;
	g.rotation = lens.rotation;
	memcpy(g.turn, lens.turn, sizeof(g.turn));
	g.projection = projection;
	return g;
}

void use_vector_grid_rows(bool on)
{
	has_avx2 = on && __builtin_cpu_supports("avx2");
}

size_t mapping_grid_node_floats(const mapping_grid &g)
{
	return size_t(g.eyes) * g.nodes_u * g.nodes_v * 3;
}

void fill_mapping_grid_nodes(const mapping_grid &g, float *nodes, const float *rotation)
{
	const double width = g.input_width, height = g.input_height;
	const double du = 1.0 / double(g.nodes_u - 3), dv = 1.0 / double(g.nodes_v - 3);
	for (uint32_t e = 0; e < g.eyes; e++) {
		const grid_eye &eye = g.eye[e];
		remap_lens lens;
		lens.uv_scale = {eye.lens.uv_scale[0], eye.lens.uv_scale[1]};
		lens.uv_offset = {eye.lens.uv_offset[0], eye.lens.uv_offset[1]};
		lens.fov = eye.lens.fov;
		lens.rotation = eye.lens.rotation;
		memcpy(lens.turn, eye.lens.turn, sizeof(lens.turn));
		const lens_model m = prepare_lens_model(lens, eye.lens.projection);
		float *out = nodes + size_t(e) * g.nodes_u * g.nodes_v * 3;
		for (uint32_t j = 0; j < g.nodes_v; j++) {
			const double v = (double(j) - 1.0) * dv;
			const double lat = (0.5 - v) * pi;
			const double sin_lat = std::sin(lat), cos_lat = std::cos(lat);
			for (uint32_t i = 0; i < g.nodes_u; i++, out += 3) {
				const double u = (double(i) - 1.0) * du;
				lens_texel s;
				if (eye.fisheye) {
					const double lon = (u - 0.5) * pi;
					double d[3] = {cos_lat * std::sin(lon), sin_lat, cos_lat * std::cos(lon)};
					if (rotation) {
						const double r[3] = {d[0], d[1], d[2]};
						for (int k = 0; k < 3; k++)
							d[k] = double(rotation[3 * k]) * r[0] +
							       double(rotation[3 * k + 1]) * r[1] +
							       double(rotation[3 * k + 2]) * r[2];
					}
					s = lens_texel_at(m, d[0], d[1], d[2]);
				} else {
					s = {eye.lens.uv_offset[0] + u * eye.lens.uv_scale[0],
					     eye.lens.uv_offset[1] + v * eye.lens.uv_scale[1], 0.0};
				}
				out[0] = float(s.x * width);
				out[1] = float(s.y * height);
				out[2] = float(s.rho);
			}
		}
	}
}

void mapping_grid_row(const mapping_grid &g, const float *nodes, uint32_t y, remap_table_entry *row)
{
	const double cy = double(y) + 0.5;
	for (uint32_t x = 0; x < g.width; x++)
		row[x].region = UINT32_MAX; /* not reached yet */
	const bool lines = g.nodes_u <= most_line_nodes;
	grid_line here, below; /* at the row's v and at the next row's */
	for (uint32_t e = 0; e < g.eyes; e++) {
		const grid_eye &eye = g.eye[e];
		const float *eye_nodes = nodes + size_t(e) * g.nodes_u * g.nodes_v * 3;
		here.made = below.made = false;
		for (const grid_triangle &t : eye.triangles) {
			const triangle_span span = span_of(g, t, y);
			if (span.none)
				continue;
			const double du_x = span.du_x, du_y = span.du_y, dv_x = span.dv_x, dv_y = span.dv_y;
			const int64_t x1 = span.x1;
			int64_t x = span.x0;
			if (lines && dv_x == 0.0 && has_avx2) {
				const double plane[4] = {du_x, du_y, dv_x, dv_y};
				x = triangle_row4(g, eye, e, eye_nodes, t, cy, span.sign, plane, x, x1, here, below,
						  row);
			}
			for (; x <= x1; x++) {
				if (row[x].region != UINT32_MAX)
					continue;
				const double cx = double(x) + 0.5;
				if (!inside_triangle(t, span.sign, cx, cy))
					continue;
				const double u = t.u[0] + du_x * (cx - t.x[0]) + du_y * (cy - t.y[0]);
				const double v = t.v[0] + dv_x * (cx - t.x[0]) + dv_y * (cy - t.y[0]);
				grid_point p, px, py;
				if (lines && dv_x == 0.0) {
					/* v alike along the row, as the mesh's rows of quads give it. */
					const grid_line &at = line_for(g, eye_nodes, held(eye, v), here);
					p = line_at(g, at, held(eye, u));
					px = line_at(g, at, held(eye, u + du_x));
					py = line_at(g, line_for(g, eye_nodes, held(eye, v + dv_y), below),
						     held(eye, u + du_y));
				} else {
					p = grid_at(g, eye, eye_nodes, u, v);
					px = grid_at(g, eye, eye_nodes, u + du_x, v + dv_x);
					py = grid_at(g, eye, eye_nodes, u + du_y, v + dv_y);
				}
				row[x] = entry_from_points(g, eye, e, p, px, py);
			}
		}
	}
	/* What no triangle covers stays as the renderer leaves it: cleared to black. */
	for (uint32_t x = 0; x < g.width; x++)
		if (row[x].region == UINT32_MAX)
			row[x] = remap_table_entry{0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0};
}

namespace {

/* Pixel x of row y's point a step along its triangle (across, or down), from the model: for a
 * pixel whose neighbour lies on another triangle (whose plane of u and v may slope otherwise, as
 * the renderer's derivatives do not), in another eye or beyond the output. */
grid_point point_a_step_on(const mapping_grid &g, const float *nodes, uint8_t e, uint8_t triangle, uint32_t x,
			   uint32_t y, bool across)
{
	const grid_eye &eye = g.eye[e];
	const grid_triangle &t = eye.triangles[triangle];
	const triangle_span span = span_of(g, t, y);
	const double cx = double(x) + 0.5, cy = double(y) + 0.5;
	const double u = t.u[0] + span.du_x * (cx - t.x[0]) + span.du_y * (cy - t.y[0]);
	const double v = t.v[0] + span.dv_x * (cx - t.x[0]) + span.dv_y * (cy - t.y[0]);
	const float *eye_nodes = nodes + size_t(e) * g.nodes_u * g.nodes_v * 3;
	return across ? grid_at(g, eye, eye_nodes, u + span.du_x, v + span.dv_x)
		      : grid_at(g, eye, eye_nodes, u + span.du_y, v + span.dv_y);
}

grid_point point_of(const grid_row_points &r, uint32_t x)
{
	return {r.x[x], r.y[x], r.rho[x]};
}

} // namespace

void mapping_grid_points(const mapping_grid &g, const float *nodes, uint32_t y, grid_row_points &row)
{
	const double cy = double(y) + 0.5;
	memset(row.eye, grid_no_eye, g.width);
	const bool lines = g.nodes_u <= most_line_nodes;
	grid_line here;
	for (uint32_t e = 0; e < g.eyes; e++) {
		const grid_eye &eye = g.eye[e];
		const float *eye_nodes = nodes + size_t(e) * g.nodes_u * g.nodes_v * 3;
		here.made = false;
		for (uint32_t k = 0; k < grid_triangles_per_eye; k++) {
			const grid_triangle &t = eye.triangles[k];
			const triangle_span span = span_of(g, t, y);
			if (span.none)
				continue;
			int64_t x = span.x0;
			if (lines && span.dv_x == 0.0 && has_avx2)
				x = triangle_points4(g, eye, uint8_t(e), uint8_t(k), eye_nodes, span, t, cy, here, row);
			for (; x <= span.x1; x++) {
				const double cx = double(x) + 0.5;
				if (row.eye[x] != grid_no_eye || !inside_triangle(t, span.sign, cx, cy))
					continue;
				const double u = t.u[0] + span.du_x * (cx - t.x[0]) + span.du_y * (cy - t.y[0]);
				const double v = t.v[0] + span.dv_x * (cx - t.x[0]) + span.dv_y * (cy - t.y[0]);
				const grid_point p =
					lines && span.dv_x == 0.0
						? line_at(g, line_for(g, eye_nodes, held(eye, v), here), held(eye, u))
						: grid_at(g, eye, eye_nodes, u, v);
				row.x[x] = p.x;
				row.y[x] = p.y;
				row.rho[x] = p.rho;
				row.eye[x] = uint8_t(e);
				row.triangle[x] = uint8_t(k);
			}
		}
	}
}

void mapping_grid_row_from_points(const mapping_grid &g, const float *nodes, uint32_t y, const grid_row_points &here,
				  const grid_row_points *below, remap_table_entry *row)
{
	for (uint32_t x = 0; x < g.width;) {
		if (below && has_avx2) {
			x = uint32_t(entries_from_rows4(g, x, here, *below, row));
			if (x >= g.width)
				break;
		}
		/* At least one pixel here, so that the four at a time start again past what stopped them. */
		const uint32_t end = std::min(g.width, x + 4);
		for (; x < end; x++) {
			const uint8_t e = here.eye[x];
			if (e == grid_no_eye) {
				/* What no triangle covers stays as the renderer leaves it: cleared to black. */
				row[x] = remap_table_entry{0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0};
				continue;
			}
			const uint8_t t = here.triangle[x];
			const grid_point p = point_of(here, x);
			const grid_point px = x + 1 < g.width && here.eye[x + 1] == e && here.triangle[x + 1] == t
						      ? point_of(here, x + 1)
						      : point_a_step_on(g, nodes, e, t, x, y, true);
			const grid_point py = below && below->eye[x] == e && below->triangle[x] == t
						      ? point_of(*below, x)
						      : point_a_step_on(g, nodes, e, t, x, y, false);
			row[x] = entry_from_points(g, g.eye[e], e, p, px, py);
		}
	}
}

} // namespace lensfold
