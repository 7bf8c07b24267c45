/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The filter's render as a table (see lensfold-remap-table.h): the eye mesh rasterised as the
 * renderer does, pixel centres inside each triangle taking its interpolated texture coordinate,
 * then the eye's model at that coordinate: for fisheye input the remap grid that the Fast and
 * Sharp techniques read (fill_remap_eye), interpolated bilinearly between its points as the
 * texture filter does; for ERP and 2D input the eye's rectangle. The screen-space derivatives
 * the shaders take (the footprint, the smoothed edges) are the differences to the next pixel
 * across and down along the same triangle's interpolation, as a pixel quad's are. Balanced
 * evaluates the model per pixel in its shader; from the grid it differs by well below a
 * thousandth of a pixel (see fisheye.effect's remap_size). */

#include "remap-table-proc.h"
#include "lensfold.h"
#include "lensfold-detail.h"
#include "lensfold-mesh.h"
#include "lensfold-remap.h"
#include "lensfold-render.h"
#include "mapping-grid.h"

#include <util/bmem.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

namespace lensfold {

namespace {

struct lens_point {
	double x, y, rho; /* texture coordinates of the whole input; rho 1 on the circle */
};

/* One eye's model: the remap grid of its lens, or its rectangle. */
struct eye_model {
	const float *grid; /* size x size points of (x, y, rho, 0); null for ERP and 2D */
	uint32_t size;
	remap_lens lens;
	double lo_x, lo_y, hi_x, hi_y; /* the eye's part of the input, texture coordinates */
};

lens_point model_at(const eye_model &m, double u, double v)
{
	if (!m.grid)
		return {m.lens.uv_offset.x + u * m.lens.uv_scale.x, m.lens.uv_offset.y + v * m.lens.uv_scale.y, 0.0};
	const double last = double(m.size - 1);
	const double gx = std::clamp(u, 0.0, 1.0) * last;
	const double gy = std::clamp(v, 0.0, 1.0) * last;
	const uint32_t i = std::min(uint32_t(gx), m.size - 2);
	const uint32_t j = std::min(uint32_t(gy), m.size - 2);
	const double fx = gx - i, fy = gy - j;
	const float *a = m.grid + (size_t(j) * m.size + i) * 4;
	const float *c = a + size_t(m.size) * 4;
	double out[3];
	for (int k = 0; k < 3; k++) {
		const double top = a[k] + (a[k + 4] - a[k]) * fx;
		const double bottom = c[k] + (c[k + 4] - c[k]) * fx;
		out[k] = top + (bottom - top) * fy;
	}
	return {out[0], out[1], out[2]};
}

double saturate(double x)
{
	return x < 0.0 ? 0.0 : x > 1.0 ? 1.0 : x;
}

/* The entry of one pixel from its texture coordinate and that coordinate's steps to the next
 * pixel across (du_x, dv_x) and down (du_y, dv_y), as the eyes' techniques work it out. */
remap_table_entry entry_at(const eye_model &m, uint32_t region, double u, double v, double du_x, double dv_x,
			   double du_y, double dv_y, double width, double height)
{
	const lens_point p = model_at(m, u, v);
	const lens_point px = model_at(m, u + du_x, v + dv_x);
	const lens_point py = model_at(m, u + du_y, v + dv_y);
	const double sx_x = (px.x - p.x) * width, sx_y = (px.y - p.y) * height;
	const double sy_x = (py.x - p.x) * width, sy_y = (py.y - p.y) * height;
	const double len_x = std::hypot(sx_x, sx_y), len_y = std::hypot(sy_x, sy_y);

	remap_table_entry e;
	e.x = float(p.x * width);
	e.y = float(p.y * height);
	e.major_x = float(len_x > len_y ? sx_x : sy_x);
	e.major_y = float(len_x > len_y ? sx_y : sy_y);
	e.region = region;
	e.coverage = 1.0f;
	if (m.grid) {
		/* lens_coverage(): the circle's edge and the half's, each smoothed over an output pixel. */
		const double rho_step = std::hypot(px.rho - p.rho, py.rho - p.rho);
		const double inside = saturate((1.0 - p.rho) / std::max(rho_step, 1e-8) + 0.5);
		const double edge_x = std::min(p.x - m.lo_x, m.hi_x - p.x);
		const double edge_y = std::min(p.y - m.lo_y, m.hi_y - p.y);
		const double step_x = std::hypot(px.x - p.x, py.x - p.x);
		const double step_y = std::hypot(px.y - p.y, py.y - p.y);
		const double in_x = saturate(edge_x / std::max(step_x, 1e-8) + 0.5);
		const double in_y = saturate(edge_y / std::max(step_y, 1e-8) + 0.5);
		e.coverage = float(inside * in_x * in_y);
	}
	return e;
}

/* Edge function of (a, b) at p: positive on the inner side of a clockwise triangle (y down). */
double edge(const vec3 &a, const vec3 &b, double x, double y)
{
	return (double(b.x) - a.x) * (y - a.y) - (double(b.y) - a.y) * (x - a.x);
}

/* Rasterises one eye's triangles into rows first_row .. end_row - 1 of the table: pixel centres
 * inside a triangle (or on its edge, the first triangle to reach a pixel taking it) get the entry
 * of the coordinate interpolated there. */
void fill_eye(remap_table_request &r, uint8_t *done, const eye_model &m, uint32_t region, const vec3 *points,
	      const vec2 *uvs, int64_t first_row, int64_t end_row)
{
	const double width = r.input_width, height = r.input_height;
	for (int32_t t = 0; t < eye_vertex_count; t += 3) {
		const vec3 &a = points[t], &b = points[t + 1], &c = points[t + 2];
		const double area = edge(a, b, c.x, c.y);
		if (std::fabs(area) < 1e-12)
			continue;
		/* The plane of u and v over the triangle: their steps per pixel across and down. */
		const double ab_u = uvs[t + 1].x - uvs[t].x, ac_u = uvs[t + 2].x - uvs[t].x;
		const double ab_v = uvs[t + 1].y - uvs[t].y, ac_v = uvs[t + 2].y - uvs[t].y;
		const double abx = b.x - a.x, aby = b.y - a.y, acx = c.x - a.x, acy = c.y - a.y;
		const double det = abx * acy - acx * aby;
		const double du_x = (ab_u * acy - ac_u * aby) / det, du_y = (ac_u * abx - ab_u * acx) / det;
		const double dv_x = (ab_v * acy - ac_v * aby) / det, dv_y = (ac_v * abx - ab_v * acx) / det;

		const double min_x = std::min({a.x, b.x, c.x}), max_x = std::max({a.x, b.x, c.x});
		const double min_y = std::min({a.y, b.y, c.y}), max_y = std::max({a.y, b.y, c.y});
		const int64_t x0 = std::max<int64_t>(0, int64_t(std::floor(min_x - 0.5)));
		const int64_t x1 = std::min<int64_t>(r.width - 1, int64_t(std::ceil(max_x - 0.5)));
		const int64_t y0 = std::max<int64_t>(first_row, int64_t(std::floor(min_y - 0.5)));
		const int64_t y1 = std::min<int64_t>(end_row - 1, int64_t(std::ceil(max_y - 0.5)));
		const double sign = area > 0 ? 1.0 : -1.0;
		for (int64_t y = y0; y <= y1; y++) {
			const double cy = double(y) + 0.5;
			for (int64_t x = x0; x <= x1; x++) {
				const double cx = double(x) + 0.5;
				const size_t at = size_t(y) * r.width + size_t(x);
				if (done[at])
					continue;
				const double e0 = sign * edge(a, b, cx, cy);
				const double e1 = sign * edge(b, c, cx, cy);
				const double e2 = sign * edge(c, a, cx, cy);
				if (e0 < 0 || e1 < 0 || e2 < 0)
					continue;
				const double u = uvs[t].x + du_x * (cx - a.x) + du_y * (cy - a.y);
				const double v = uvs[t].y + dv_x * (cx - a.x) + dv_y * (cy - a.y);
				r.entries[at] = entry_at(m, region, u, v, du_x, dv_x, du_y, dv_y, width, height);
				done[at] = 1;
			}
		}
	}
}

} // namespace

namespace {

/* What the table and the grid share: the output's size and the eyes' models and meshes. */
struct eye_setup {
	uint32_t width, height;
	int32_t eyes;
	bool fisheye;
	remap_lens lenses[2];
	double lo_x[2], lo_y[2], hi_x[2], hi_y[2]; /* each eye's part of the input, texture coordinates */
	vec3 points[2][eye_vertex_count];
	vec2 uvs[2][eye_vertex_count];
};

/* The output's size for the filter's settings and this input (0: EINVAL); ENOTSUP for a
 * calibration view; with only_size, nothing more. */
int setup_eyes(const lensfold_data *filter, uint32_t input_width, uint32_t input_height, bool only_size, eye_setup &s)
{
	int32_t base_width = 0, base_height = 0;
	layout_base_size(input_width, input_height, filter->mono, filter->input_2d, base_width, base_height,
			 filter->output);
	const frame_geometry g =
		detail_geometry(base_width, base_height, filter->detail, filter->mono, filter->input_2d);
	s.width = uint32_t(std::max(g.out_width, 0));
	s.height = uint32_t(std::max(g.out_height, 0));
	if (!s.width || !s.height || !input_width || !input_height)
		return EINVAL;
	s.fisheye = !filter->input_erp && !filter->input_2d;
	if (s.fisheye && filter->calibration_view != calibration_off)
		return ENOTSUP;
	if (only_size)
		return 0;

	const float aspect = float(input_height) / float(input_width);
	s.eyes = eyes_side_by_side(g.second_eye, g.input_2d) ? 2 : 1;
	for (int32_t e = 0; e < s.eyes; e++) {
		const remap_lens &lens = s.lenses[e] = drawn_lens(filter, e == 1, aspect);
		if (s.fisheye) {
			s.lo_x[e] = lens.uv_offset.x < 0.5f ? 0.0 : 0.5;
			s.lo_y[e] = 0.0;
			s.hi_x[e] = s.lo_x[e] + 0.5;
			s.hi_y[e] = 1.0;
		} else {
			s.lo_x[e] = lens.uv_offset.x;
			s.lo_y[e] = lens.uv_offset.y;
			s.hi_x[e] = s.lo_x[e] + lens.uv_scale.x;
			s.hi_y[e] = s.lo_y[e] + lens.uv_scale.y;
		}
		eye_lattice lattice = build_eye_lattice(g.core_angle_degrees, g.out_width, g.out_height, g.core_width,
							g.core_height, g.second_eye, g.input_2d);
		if (e == 1) {
			const float shift = right_eye_shift(g.out_width, g.out_height, g.input_2d);
			for (vec2 &p : lattice.positions)
				p.x += shift;
		}
		triangulate_eye(lattice, s.points[e], s.uvs[e]);
	}
	return 0;
}

remap_table_region region_of(const eye_setup &s, int32_t e, uint32_t input_width, uint32_t input_height)
{
	return {float(s.lo_x[e] * input_width), float(s.lo_y[e] * input_height), float(s.hi_x[e] * input_width),
		float(s.hi_y[e] * input_height)};
}

/* Nodes per eye along one axis: cells no longer than mapping_grid_step output pixels where the
 * mesh spreads the texture coordinate widest, and one node beyond each end. */
uint32_t grid_nodes(const vec3 *points, const vec2 *uvs, bool across)
{
	double widest = 1.0;
	for (int32_t t = 0; t < eye_vertex_count; t += 3) {
		for (int32_t a = 0; a < 3; a++) {
			const int32_t b = t + (a + 1) % 3, c = t + a;
			const double span = across ? double(points[b].x) - points[c].x
						   : double(points[b].y) - points[c].y;
			const double uv = across ? double(uvs[b].x) - uvs[c].x : double(uvs[b].y) - uvs[c].y;
			if (std::fabs(uv) > 1e-9)
				widest = std::max(widest, std::fabs(span / uv));
		}
	}
	return uint32_t(std::ceil(widest / double(mapping_grid_step))) + 3;
}

} // namespace

void fill_mapping_grid(const lensfold_data *filter, mapping_grid &g)
{
	eye_setup s;
	g.error = setup_eyes(filter, g.input_width, g.input_height, false, s);
	g.sampling = filter->sampling;
	g.width = s.width;
	g.height = s.height;
	if (g.error)
		return;
	g.eyes = uint32_t(s.eyes);
	g.nodes_u = g.nodes_v = 4;
	for (int32_t e = 0; e < s.eyes; e++) {
		grid_eye &eye = g.eye[e];
		eye.lens = grid_lens_of(s.lenses[e], filter->projection);
		eye.fisheye = s.fisheye;
		eye.lo_x = s.lo_x[e];
		eye.lo_y = s.lo_y[e];
		eye.hi_x = s.hi_x[e];
		eye.hi_y = s.hi_y[e];
		for (uint32_t t = 0; t < grid_triangles_per_eye; t++) {
			for (uint32_t k = 0; k < 3; k++) {
				eye.triangles[t].x[k] = s.points[e][3 * t + k].x;
				eye.triangles[t].y[k] = s.points[e][3 * t + k].y;
				eye.triangles[t].u[k] = s.uvs[e][3 * t + k].x;
				eye.triangles[t].v[k] = s.uvs[e][3 * t + k].y;
			}
		}
		g.regions[e] = region_of(s, e, g.input_width, g.input_height);
		g.nodes_u = std::max(g.nodes_u, grid_nodes(s.points[e], s.uvs[e], true));
		g.nodes_v = std::max(g.nodes_v, grid_nodes(s.points[e], s.uvs[e], false));
	}
	if (s.eyes == 1)
		g.regions[1] = g.regions[0];
}

void fill_remap_table(const lensfold_data *filter, remap_table_request &r)
{
	r.sampling = filter->sampling;
	eye_setup s;
	r.error = setup_eyes(filter, r.input_width, r.input_height, true, s);
	r.width = s.width;
	r.height = s.height;
	if (r.error || !r.entries)
		return;
	if (r.capacity < size_t(r.width) * r.height) {
		r.error = ENOSPC;
		return;
	}
	r.error = setup_eyes(filter, r.input_width, r.input_height, false, s);
	const uint32_t size = remap_grid_size(float(r.input_height));
	eye_model models[2]{};
	const int32_t eyes = s.eyes;
	for (int32_t e = 0; e < eyes; e++) {
		eye_model &m = models[e];
		m.lens = s.lenses[e];
		m.size = size;
		if (s.fisheye) {
			m.grid = static_cast<float *>(bmalloc(size_t(size) * size * 4 * sizeof(float)));
			fill_remap_eye(const_cast<float *>(m.grid), size_t(size) * 4, size, m.lens, filter->projection);
		}
		m.lo_x = s.lo_x[e];
		m.lo_y = s.lo_y[e];
		m.hi_x = s.hi_x[e];
		m.hi_y = s.hi_y[e];
		r.regions[e] = region_of(s, e, r.input_width, r.input_height);
	}
	const auto &points = s.points;
	const auto &uvs = s.uvs;

	/* Row bands on every core: each pixel's entry depends on nothing but its own coordinate. */
	std::vector<uint8_t> done(size_t(r.width) * r.height, 0);
	const unsigned threads = std::max(1u, std::min(std::thread::hardware_concurrency(), 64u));
	auto band = [&](unsigned k) {
		const int64_t first = int64_t(r.height) * k / threads, end = int64_t(r.height) * (k + 1) / threads;
		for (int32_t e = 0; e < eyes; e++)
			fill_eye(r, done.data(), models[e], uint32_t(e), points[e], uvs[e], first, end);
	};
	std::vector<std::thread> workers;
	for (unsigned k = 1; k < threads; k++)
		workers.emplace_back(band, k);
	band(0);
	for (std::thread &t : workers)
		t.join();
	for (int32_t e = 0; e < eyes; e++)
		bfree(const_cast<float *>(models[e].grid));
	if (eyes == 1)
		r.regions[1] = r.regions[0];

	/* What no triangle covers stays as the renderer leaves it: cleared to black. */
	for (size_t i = 0; i < done.size(); i++) {
		if (!done[i])
			r.entries[i] = remap_table_entry{0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0};
	}
}

namespace {

void remap_table_proc(void *data, calldata_t *cd)
{
	auto *request = static_cast<remap_table_request *>(calldata_ptr(cd, "request"));
	if (request)
		fill_remap_table(static_cast<const lensfold_data *>(data), *request);
}

void mapping_grid_proc(void *data, calldata_t *cd)
{
	auto *grid = static_cast<mapping_grid *>(calldata_ptr(cd, "grid"));
	if (grid)
		fill_mapping_grid(static_cast<const lensfold_data *>(data), *grid);
}

} // namespace

void add_remap_table_proc(lensfold_data *filter)
{
	proc_handler_t *ph = obs_source_get_proc_handler(filter->context);
	proc_handler_add(ph, "void remap_table(in ptr request)", remap_table_proc, filter);
	proc_handler_add(ph, "void mapping_grid(in ptr grid)", mapping_grid_proc, filter);
}

} // namespace lensfold
