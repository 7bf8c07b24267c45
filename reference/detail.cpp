/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "detail.h"

#include <algorithm>
#include <cmath>

namespace reference {

// Turns a base picture size and a detail level into an output layout, and maps points of its eyes
// to viewing directions. level_layout() sizes output and core, stereo_eye() builds one eye's two
// axes from them, and eye::at() takes a pixel position through texture coordinates to a direction.
// Where an axis has unequal borders, interpolate() replaces the per-axis coordinates with the
// mesh's.
int size_rule(float base, float factor, bool align)
{
	// The product must stay in float: 1920 times 1.0f / 3 gives exactly 640, while in double it
	// lies just above 640 and would round up to 641.
	const int v = int(std::ceil(base * factor));
	return align ? (v + 15) / 16 * 16 : v;
}

direction texture_direction(double u, double v)
{
	return from_lon_lat((u - 0.5) * pi, (0.5 - v) * pi);
}

double eye_axis::coordinate(double p) const
{
	if (p < border)
		return p / border * m();
	// A zero far border keeps even p = length in the core's segment, which avoids 0 / 0 below.
	if (p < border + core || far_border() == 0.0)
		return m() + (p - border) / core * f;
	return 1.0 - m() + (p - border - core) / far_border() * m();
}

double eye_axis::position(double t) const
{
	double p;
	if (t < m())
		p = t / m() * border;
	else if (t < m() + f || far_border() == 0.0)
		p = border + (t - m()) / f * core;
	else
		p = border + core + (t - 1.0 + m()) / m() * far_border();
	return p;
}

eye_axis make_axis(double length, double core, double fraction)
{
	core = std::min(core, length);
	return {length, std::trunc((length - core) / 2), core, fraction};
}

namespace {

/* The mesh of an eye: 16 lattice points (its corners and edge points, its core's corners) and
 * their texture coordinates. */
struct lattice {
	double x[16], y[16], u[16], v[16];
};

/* Lattice indices of the 18 triangles, three by three. */
constexpr int triangles[54] = {1,  2,  13, 1,  13, 12, 13, 4,  5,  13, 5,  14, 15, 14, 7,  15, 7, 8,
			       11, 12, 15, 11, 15, 10, 12, 13, 14, 12, 14, 15, 0,  12, 11, 0,  1, 12,
			       2,  3,  13, 3,  4,  13, 14, 5,  6,  14, 6,  7,  15, 8,  9,  15, 9, 10};

lattice lattice_of(const eye_axis &ax, const eye_axis &ay)
{
	const double w = ax.length, h = ay.length, bx = ax.border, by = ay.border, cw = ax.core, ch = ay.core;
	const double m = ax.m(), far = 1.0 - m, core = m + ax.f;
	// Points 0 to 11 run clockwise round the edge from the top-left corner, 12 to 15 round the
	// core. Points 2 and 7 use w - bx rather than bx + cw; the two differ when the far border is
	// longer.
	const double xs[16] = {0, bx, w - bx, w, w, w, w, w - bx, bx, 0, 0, 0, bx, bx + cw, bx + cw, bx};
	const double ys[16] = {0, 0, 0, 0, by, h - by, h, h, h, h, h - by, by, by, by, by + ch, by + ch};
	const double us[16] = {0, m, far, 1, 1, 1, 1, far, m, 0, 0, 0, m, core, core, m};
	const double vs[16] = {0, 0, 0, 0, m, far, 1, 1, 1, 1, far, m, m, m, core, core};
	lattice l;
	for (int i = 0; i < 16; i++)
		l.x[i] = xs[i], l.y[i] = ys[i], l.u[i] = us[i], l.v[i] = vs[i];
	return l;
}

void interpolate(const eye &e, double px, double py, double *u, double *v)
{
	const lattice l = lattice_of(e.x, e.y);
	for (int t = 0; t < 54; t += 3) {
		const int a = triangles[t], b = triangles[t + 1], c = triangles[t + 2];
		const double det = (l.x[b] - l.x[a]) * (l.y[c] - l.y[a]) - (l.y[b] - l.y[a]) * (l.x[c] - l.x[a]);
		// A border of no length flattens its triangles to zero area.
		if (det == 0.0)
			continue;
		const double wb = ((px - l.x[a]) * (l.y[c] - l.y[a]) - (py - l.y[a]) * (l.x[c] - l.x[a])) / det;
		const double wc = ((l.x[b] - l.x[a]) * (py - l.y[a]) - (l.y[b] - l.y[a]) * (px - l.x[a])) / det;
		const double wa = 1.0 - wb - wc;
		if (wa < 0 || wb < 0 || wc < 0)
			continue;
		*u = wa * l.u[a] + wb * l.u[b] + wc * l.u[c];
		*v = wa * l.v[a] + wb * l.v[b] + wc * l.v[c];
		return;
	}
}

} // namespace

direction eye::at(double px, double py) const
{
	// These values stand if rounding leaves the point outside every triangle.
	double u = x.coordinate(px), v = y.coordinate(py);
	if (!separable())
		interpolate(*this, px, py, &u, &v);
	return texture_direction(u, v);
}

layout level_layout(int level, int width, int height)
{
	const level_factors &f = levels[level];
	// At level 3, 3840 x 1920 scales to 2580 x 1290, aligned to 2592 x 1296, with a 1920 x 960
	// core.
	return {size_rule(float(width), f.out, level > 0), size_rule(float(height), f.out, level > 0),
		size_rule(float(width), f.core, false), size_rule(float(height), f.core, false), double(f.fraction)};
}

double layout::eye_core_width() const
{
	// For a core and output both 1921 wide, the rounded half, 961, is cut to the eye's 960.5.
	return std::min(double((core_width + 1) / 2), eye_width());
}

eye layout::stereo_eye(int e) const
{
	return {eye_x(e), make_axis(eye_width(), eye_core_width(), core_fraction),
		make_axis(eye_height(), eye_core_height(), core_fraction)};
}

layout uniform_layout(int level, int width, int height)
{
	const layout l = level_layout(level, width, height);
	const int side = int(std::lround(std::sqrt(l.eye_width() * l.eye_height())));
	return {2 * side, side, 2 * side, side, 1.0};
}

} // namespace reference
