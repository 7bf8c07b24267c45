/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The mesh projection's meshes (see lensfold-projection-mesh.h): a grid over the eye's 180
 * degrees, longitude and latitude at most a few degrees apart, whose points carry their
 * direction and where the frame shows it. A player draws each grid cell as two flat triangles,
 * interpolating the frame linearly over each: the cells are small enough that this stays within
 * a fraction of a pixel of the curved mapping (the steps below, measured by the converter's
 * tests). */

#include "lensfold-projection-mesh.h"
#include "lensfold.h"
#include "lensfold-detail.h"
#include "lensfold-mesh.h"
#include "lensfold-render.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <vector>

namespace lensfold {

namespace {

constexpr double pi = 3.14159265358979323846;

/* The grid's largest step, degrees: a flat triangle of a 2.5-degree cell is at most 0.03
 * degrees off the sphere's direction (the output's eyes). The lens picture's step follows its
 * pixels per degree (input_step). */
constexpr double output_step_degrees = 2.5;
constexpr double input_error_scale = 9.0;
constexpr double min_input_step_degrees = 0.5, max_input_step_degrees = 2.5;

struct mesh_build {
	std::vector<projection_mesh_point> points;
	std::vector<uint32_t> triangles;
};

/* The points of one axis of the eye's texture, 0 to 1: the given breakpoints, and between them
 * even steps of at most step_degrees of the 180-degree field. */
std::vector<double> axis_points(std::vector<double> breaks, double step_degrees)
{
	std::vector<double> out;
	std::sort(breaks.begin(), breaks.end());
	for (size_t k = 0; k + 1 < breaks.size(); k++) {
		const double a = breaks[k], b = breaks[k + 1];
		if (!(b > a))
			continue;
		const int n = std::max(1, int(std::ceil((b - a) * 180.0 / step_degrees - 1e-9)));
		for (int i = 0; i < n; i++)
			out.push_back(a + (b - a) * i / n);
	}
	out.push_back(1.0);
	return out;
}

/* The eye's direction at texture coordinate (s, t), 0..1 from the top left: x right, y up, z
 * forward. */
struct eye_direction {
	double x, y, z;
};

eye_direction direction(double s, double t, projection_mesh_point &p)
{
	const double lon = (s - 0.5) * pi, lat = (0.5 - t) * pi;
	const eye_direction d = {std::cos(lat) * std::sin(lon), std::sin(lat), std::cos(lat) * std::cos(lon)};
	/* OpenGL's: forward is -Z. */
	p.x = float(d.x);
	p.y = float(d.y);
	p.z = float(-d.z);
	return d;
}

/* Whether triangle a, b, c winds counter-clockwise seen from the centre: a point moved onto
 * the lens circle can fold its cell's corner over. */
bool faces_centre(const mesh_build &m, int64_t a, int64_t b, int64_t c)
{
	const projection_mesh_point &p = m.points[size_t(a)], &q = m.points[size_t(b)], &r = m.points[size_t(c)];
	const double e1[3] = {double(q.x) - p.x, double(q.y) - p.y, double(q.z) - p.z};
	const double e2[3] = {double(r.x) - p.x, double(r.y) - p.y, double(r.z) - p.z};
	const double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
			     e1[0] * e2[1] - e1[1] * e2[0]};
	/* Triangles at the poles, where a row's points meet, have no area and no winding. */
	if (n[0] * n[0] + n[1] * n[1] + n[2] * n[2] < 1e-24)
		return true;
	return n[0] * p.x + n[1] * p.y + n[2] * p.z < 0.0;
}

/* Cells of the grid as two triangles each, counter-clockwise seen from the centre, where all
 * three points are kept. */
void add_cells(mesh_build &m, const std::vector<int64_t> &index, size_t columns, size_t rows)
{
	for (size_t j = 0; j + 1 < rows; j++) {
		for (size_t i = 0; i + 1 < columns; i++) {
			const int64_t a = index[j * columns + i], b = index[j * columns + i + 1];
			const int64_t c = index[(j + 1) * columns + i], d = index[(j + 1) * columns + i + 1];
			if (a >= 0 && c >= 0 && b >= 0 && faces_centre(m, a, c, b))
				m.triangles.insert(m.triangles.end(), {uint32_t(a), uint32_t(c), uint32_t(b)});
			if (b >= 0 && c >= 0 && d >= 0 && faces_centre(m, b, c, d))
				m.triangles.insert(m.triangles.end(), {uint32_t(b), uint32_t(c), uint32_t(d)});
		}
	}
}

/* The output position of eye texture coordinate uv: the eye's triangles map one to the other
 * affinely, as the renderer draws them. */
bool output_position(const vec3 *points, const vec2 *uvs, double s, double t, double &x, double &y)
{
	double best = -1e9;
	for (int32_t k = 0; k < eye_vertex_count; k += 3) {
		const vec2 &a = uvs[k], &b = uvs[k + 1], &c = uvs[k + 2];
		const double det =
			(double(b.x) - a.x) * (double(c.y) - a.y) - (double(c.x) - a.x) * (double(b.y) - a.y);
		if (std::fabs(det) < 1e-12)
			continue;
		const double l1 = ((s - a.x) * (double(c.y) - a.y) - (double(c.x) - a.x) * (t - a.y)) / det;
		const double l2 = ((double(b.x) - a.x) * (t - a.y) - (s - a.x) * (double(b.y) - a.y)) / det;
		const double l0 = 1.0 - l1 - l2;
		const double inside = std::min({l0, l1, l2});
		/* The triangle holding the point, or for a point on edges the one it is least outside. */
		if (inside <= best)
			continue;
		best = inside;
		x = points[k].x * l0 + points[k + 1].x * l1 + points[k + 2].x * l2;
		y = points[k].y * l0 + points[k + 1].y * l1 + points[k + 2].y * l2;
	}
	return best > -1e-6;
}

/* The output's eye: its lattice's texture breakpoints, each cell's frame position by the
 * lattice's triangles. */
bool output_mesh(const frame_geometry &g, mesh_build &m)
{
	if (g.out_width <= 0 || g.out_height <= 0 || g.input_2d || g.core_angle_degrees >= 180.0f)
		return false;
	const eye_lattice lattice = build_eye_lattice(g.core_angle_degrees, g.out_width, g.out_height, g.core_width,
						      g.core_height, g.second_eye, g.input_2d);
	vec3 points[eye_vertex_count];
	vec2 uvs[eye_vertex_count];
	triangulate_eye(lattice, points, uvs);
	std::vector<double> xs, ys;
	for (const vec2 &uv : lattice.uvs) {
		xs.push_back(uv.x);
		ys.push_back(uv.y);
	}
	const std::vector<double> columns = axis_points(xs, output_step_degrees);
	const std::vector<double> rows = axis_points(ys, output_step_degrees);
	const double eye_width = eyes_side_by_side(g.second_eye, g.input_2d) ? g.out_width * 0.5 : g.out_width;
	std::vector<int64_t> index;
	for (const double t : rows) {
		for (const double s : columns) {
			projection_mesh_point p;
			double x = 0, y = 0;
			if (!output_position(points, uvs, s, t, x, y))
				return false;
			direction(s, t, p);
			p.u = float(x / eye_width);
			p.v = float(1.0 - y / g.out_height);
			index.push_back(int64_t(m.points.size()));
			m.points.push_back(p);
		}
	}
	add_cells(m, index, columns.size(), rows.size());
	return true;
}

/* One lens's picture in the input frame: the eye's grid where the lens sees it, inside its
 * circle and its half of the frame. Points just outside the circle next to one inside move
 * onto the circle along their direction's great circle through the lens axis, so that the mesh
 * ends at the circle rather than a grid step short of it. */
void input_mesh(const lensfold_data *filter, bool right, float aspect, double step_degrees, mesh_build &m)
{
	const remap_lens lens = drawn_lens(filter, right, aspect);
	const lens_model model = prepare_lens_model(lens, filter->projection);
	const double lo = lens.uv_offset.x < 0.5f ? 0.0 : 0.5;
	auto seen = [&](const lens_texel &at) {
		return at.rho <= 1.0 && at.x >= lo && at.x <= lo + 0.5 && at.y >= 0.0 && at.y <= 1.0;
	};
	/* The lens axis in the eye's directions: the rotation's inverse (its transpose) of +Z. */
	const float *t = lens.turn;
	const double ax = t[6], ay = t[7], az = 1.0 + double(t[8]);
	const double an = std::sqrt(ax * ax + ay * ay + az * az);
	const eye_direction axis = {ax / an, ay / an, az / an};
	const double half_fov = double(lens.fov) * 0.5;

	const std::vector<double> grid = axis_points({0.0, 1.0}, step_degrees);
	const size_t n = grid.size();
	std::vector<projection_mesh_point> points(n * n);
	std::vector<lens_texel> texels(n * n);
	std::vector<eye_direction> directions(n * n);
	std::vector<uint8_t> inside(n * n);
	for (size_t j = 0; j < n; j++) {
		for (size_t i = 0; i < n; i++) {
			const size_t k = j * n + i;
			directions[k] = direction(grid[i], grid[j], points[k]);
			texels[k] = lens_texel_at(model, directions[k].x, directions[k].y, directions[k].z);
			inside[k] = seen(texels[k]);
		}
	}
	std::vector<int64_t> index(n * n, -1);
	for (size_t j = 0; j < n; j++) {
		for (size_t i = 0; i < n; i++) {
			const size_t k = j * n + i;
			bool keep = inside[k];
			if (!keep) {
				bool beside = false;
				for (size_t y = j ? j - 1 : 0; y <= std::min(j + 1, n - 1); y++)
					for (size_t x = i ? i - 1 : 0; x <= std::min(i + 1, n - 1); x++)
						beside = beside || inside[y * n + x];
				const eye_direction &d = directions[k];
				const double c = d.x * axis.x + d.y * axis.y + d.z * axis.z;
				const eye_direction off = {d.x - c * axis.x, d.y - c * axis.y, d.z - c * axis.z};
				const double len = std::sqrt(off.x * off.x + off.y * off.y + off.z * off.z);
				if (beside && len > 1e-9) {
					const double a = std::cos(half_fov), b = std::sin(half_fov) / len;
					const eye_direction e = {a * axis.x + b * off.x, a * axis.y + b * off.y,
								 a * axis.z + b * off.z};
					const lens_texel at = lens_texel_at(model, e.x, e.y, e.z);
					if (at.rho <= 1.0 + 1e-6 && at.x >= lo && at.x <= lo + 0.5 && at.y >= 0.0 &&
					    at.y <= 1.0) {
						texels[k] = at;
						points[k].x = float(e.x);
						points[k].y = float(e.y);
						points[k].z = float(-e.z);
						keep = true;
					}
				}
			}
			if (!keep)
				continue;
			points[k].u = float(texels[k].x);
			points[k].v = float(1.0 - texels[k].y);
			index[k] = int64_t(m.points.size());
			m.points.push_back(points[k]);
		}
	}
	add_cells(m, index, n, n);
}

/* The grid step for a lens: a flat cell's error grows with the square of its size and with the
 * lens picture's pixels per degree; this keeps it near 0.04 input pixels. */
double input_step(const lensfold_data *filter, bool right, uint32_t input_height)
{
	const double diameter = double(right ? filter->right_diameter : filter->left_diameter) * input_height;
	const double fov = double(right ? filter->right_fov : filter->left_fov) * 180.0 / pi;
	const double per_degree = fov > 0.0 ? diameter / fov : 0.0;
	const double step = per_degree > 0.0 ? std::sqrt(input_error_scale / per_degree) : max_input_step_degrees;
	return std::clamp(step, min_input_step_degrees, max_input_step_degrees);
}

} // namespace

void fill_projection_mesh(const lensfold_data *filter, projection_mesh_request &r)
{
	r.error = 0;
	r.meshes = 0;
	mesh_build built[2];
	const bool fisheye = !filter->input_erp && !filter->input_2d;
	if (r.frame == projection_mesh_input) {
		if (!fisheye || !r.input_width || !r.input_height) {
			r.error = EINVAL;
			return;
		}
		const float aspect = float(r.input_height) / float(r.input_width);
		r.meshes = filter->mono ? 1 : 2;
		for (int32_t e = 0; e < r.meshes; e++)
			input_mesh(filter, e == 1, aspect, input_step(filter, e == 1, r.input_height), built[e]);
	} else {
		bool valid = false;
		const frame_geometry g = published_geometry(const_cast<lensfold_data *>(filter), &valid);
		if (!valid || g.out_width <= 0) {
			r.error = EINVAL;
			return;
		}
		r.meshes = output_mesh(g, built[0]) ? 1 : 0;
	}
	size_t points = 0, indices = 0;
	for (int32_t e = 0; e < 2; e++) {
		r.point_counts[e] = built[e].points.size();
		r.index_counts[e] = built[e].triangles.size();
		points += r.point_counts[e];
		indices += r.index_counts[e];
	}
	if (!r.points || !r.triangles)
		return;
	if (r.point_capacity < points || r.index_capacity < indices) {
		r.error = ENOSPC;
		return;
	}
	projection_mesh_point *p = r.points;
	uint32_t *t = r.triangles;
	for (int32_t e = 0; e < r.meshes; e++) {
		p = std::copy(built[e].points.begin(), built[e].points.end(), p);
		t = std::copy(built[e].triangles.begin(), built[e].triangles.end(), t);
	}
}

namespace {

void projection_mesh_proc(void *data, calldata_t *cd)
{
	auto *request = static_cast<projection_mesh_request *>(calldata_ptr(cd, "request"));
	if (request)
		fill_projection_mesh(static_cast<const lensfold_data *>(data), *request);
}

} // namespace

void add_projection_mesh_proc(lensfold_data *filter)
{
	proc_handler_add(obs_source_get_proc_handler(filter->context), "void projection_mesh(in ptr request)",
			 projection_mesh_proc, filter);
}

} // namespace lensfold
