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
 * degrees off the sphere's direction (the output's eyes); the lens picture needs 1 degree for
 * its mapping to stay within 0.05 input pixels of the lens model at 4K. */
constexpr double output_step_degrees = 2.5;
constexpr double input_step_degrees = 1.0;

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

/* Cells of the grid as two triangles each, counter-clockwise seen from the centre, where all
 * three points are kept. */
void add_cells(mesh_build &m, const std::vector<int64_t> &index, size_t columns, size_t rows)
{
	for (size_t j = 0; j + 1 < rows; j++) {
		for (size_t i = 0; i + 1 < columns; i++) {
			const int64_t a = index[j * columns + i], b = index[j * columns + i + 1];
			const int64_t c = index[(j + 1) * columns + i], d = index[(j + 1) * columns + i + 1];
			if (a >= 0 && c >= 0 && b >= 0)
				m.triangles.insert(m.triangles.end(), {uint32_t(a), uint32_t(c), uint32_t(b)});
			if (b >= 0 && c >= 0 && d >= 0)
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
 * circle and its half of the frame. */
void input_mesh(const lensfold_data *filter, bool right, float aspect, mesh_build &m)
{
	const remap_lens lens = drawn_lens(filter, right, aspect);
	const lens_model model = prepare_lens_model(lens, filter->projection);
	const double lo = lens.uv_offset.x < 0.5f ? 0.0 : 0.5;
	const std::vector<double> axis = axis_points({0.0, 1.0}, input_step_degrees);
	std::vector<int64_t> index;
	for (const double t : axis) {
		for (const double s : axis) {
			projection_mesh_point p;
			const eye_direction d = direction(s, t, p);
			const lens_texel at = lens_texel_at(model, d.x, d.y, d.z);
			const bool seen = at.rho <= 1.0 && at.x >= lo && at.x <= lo + 0.5 && at.y >= 0.0 && at.y <= 1.0;
			p.u = float(at.x);
			p.v = float(1.0 - at.y);
			index.push_back(seen ? int64_t(m.points.size()) : -1);
			if (seen)
				m.points.push_back(p);
		}
	}
	add_cells(m, index, axis.size(), axis.size());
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
			input_mesh(filter, e == 1, aspect, built[e]);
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
