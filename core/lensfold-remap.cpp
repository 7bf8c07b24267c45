/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The remap behind the fisheye eyes: the lens model of fisheye.effect's unwarp_fisheye, in
 * double precision, at a grid of each eye's texture coordinates (tests/unit/test-lens-model.cpp
 * holds the two to each other). The eyes' pixel shader reads
 * it with a bilinear filter, which is exact at the grid points and interpolates between them; the
 * model is smooth across an eye (no kinks: the mesh's piecewise-linear squeeze acts before the
 * lookup, in the texture coordinate), so the interpolation error stays far below the footprint
 * filter's own. */

#include "lensfold-remap.h"
#include "settings-table.h"

#include <cmath>

namespace lensfold {

namespace {

constexpr double pi = 3.14159265358979323846;

/* As the effect's is_finite(): false for NaN and the infinities, and for floats beyond 1e38. */
bool is_finite(double x)
{
	return std::fabs(x) < 1e38;
}

/* The lens projection: rho for the direction (x, y, z), theta = atan2(radial, z) off the axis,
 * 1 where the field of view ends (edge: half_fov itself, or its half angle's sine or tangent).
 * The half angle's sine and tangent come from half-angle identities without cancellation:
 * sin(theta / 2) = radial / sqrt(2 |d| (|d| + z)), tan(theta / 2) = radial / (|d| + z). */
double projected_rho(double radial, double z, double edge, int32_t projection)
{
	if (projection == projection_equidistant)
		return std::atan2(radial, z) / edge;
	const double length = std::sqrt(radial * radial + z * z);
	if (projection == projection_stereographic)
		return radial / (length + z) / edge;
	return radial / std::sqrt(2.0 * length * (length + z)) / edge;
}

void set_texel(float *t, double x, double y, double rho)
{
	t[0] = static_cast<float>(x);
	t[1] = static_cast<float>(y);
	t[2] = static_cast<float>(rho);
	t[3] = 0.0f;
}

} // namespace

uint32_t remap_grid_size(float input_height)
{
	const float most = static_cast<float>(max_remap_grid_size);
	const float points = 2.0f * input_height;
	const float size = points < 2.0f ? 2.0f : points > most ? most : points;
	return static_cast<uint32_t>(size);
}

lens_model prepare_lens_model(const remap_lens &lens, int32_t projection)
{
	lens_model m;
	m.lens = lens;
	m.projection = projection;
	const double half_fov = static_cast<double>(lens.fov * 0.5f);
	m.ok = half_fov > 0.0 && is_finite(half_fov) && is_finite(lens.rotation) &&
	       (projection == projection_equidistant || half_fov < 3.14159265);
	m.edge = projection == projection_stereographic ? std::tan(half_fov * 0.5)
		 : projection == projection_equisolid   ? std::sin(half_fov * 0.5)
							: half_fov;
	const double rotation = m.ok ? static_cast<double>(lens.rotation) : 0.0;
	m.cos_rotation = std::cos(rotation);
	m.sin_rotation = std::sin(rotation);
	for (int k = 0; k < 9; k++)
		m.turn[k] = static_cast<double>(lens.turn[k]);
	return m;
}

lens_texel lens_texel_at(const lens_model &m, double x0, double y0, double z0)
{
	const double *t = m.turn;
	/* d + (R - I) d, the columns of R - I being the effect's turn_x, turn_y, turn_z. */
	const double x = x0 + t[0] * x0 + t[1] * y0 + t[2] * z0;
	const double y = y0 + t[3] * x0 + t[4] * y0 + t[5] * z0;
	const double z = z0 + t[6] * x0 + t[7] * y0 + t[8] * z0;

	const double radial = std::sqrt(x * x + y * y);
	double rho = m.ok ? projected_rho(radial, z, m.edge, m.projection) : 4.0;
	/* Also a NaN (0 / 0 straight behind the lens) ends at the cap, as min() in the effect
	 * gives it. */
	rho = rho < 4.0 ? rho : 4.0;
	const double dx = radial > 0.0 ? x / radial : 1.0;
	const double dy = radial > 0.0 ? y / radial : 0.0;
	const double tx = dx * m.cos_rotation - dy * m.sin_rotation;
	const double ty = dx * m.sin_rotation + dy * m.cos_rotation;
	const double px = m.lens.uv_offset.x + 0.5 * rho * tx * m.lens.uv_scale.x;
	const double py = m.lens.uv_offset.y - 0.5 * rho * ty * m.lens.uv_scale.y;
	/* No answer (a lens that cannot be, a non-finite circle or orientation): black, by a rho
	 * beyond the circle everywhere in the eye, as the per-pixel model gives. */
	if (m.ok && is_finite(px) && is_finite(py) && is_finite(rho))
		return {px, py, rho};
	return {0.5, 0.5, 4.0};
}

void fill_remap_eye(float *texels, size_t stride, uint32_t size, const remap_lens &lens, int32_t projection)
{
	const lens_model model = prepare_lens_model(lens, projection);
	const double step = 1.0 / static_cast<double>(size - 1);
	/* The longitude's sine and cosine per column, the latitude's per row: the model's own
	 * trigonometry left per point is the angle off the lens axis. */
	double sin_lon[max_remap_grid_size];
	double cos_lon[max_remap_grid_size];
	for (uint32_t i = 0; i < size; i++) {
		const double lon = (i * step - 0.5) * pi;
		sin_lon[i] = std::sin(lon);
		cos_lon[i] = std::cos(lon);
	}

	for (uint32_t j = 0; j < size; j++) {
		const double lat = (0.5 - j * step) * pi;
		const double sin_lat = std::sin(lat);
		const double cos_lat = std::cos(lat);
		float *row = texels + j * stride;
		for (uint32_t i = 0; i < size; i++) {
			const lens_texel p = lens_texel_at(model, cos_lat * sin_lon[i], sin_lat, cos_lat * cos_lon[i]);
			set_texel(row + 4 * i, p.x, p.y, p.rho);
		}
	}
}

} // namespace lensfold
