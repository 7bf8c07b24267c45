/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The smooth path: a Gaussian-weighted local linear fit of the orientations. A plain Gaussian
 * average would pull a pan's ends inwards and leave the last frames' shake in place when the
 * window is mirrored at the ends; the local line keeps both a steady turn and the smoothing right
 * up to the first and the last frame. */

#include "camera-path.h"

#include <algorithm>
#include <cmath>

namespace lensfold {

namespace {

constexpr double pi = 3.14159265358979323846;

/* The window reaches this many standard deviations each way. */
constexpr double window_sigmas = 3.0;
/* The correction is eased from this share of the margin on, reaching the margin only in the limit. */
constexpr double knee_share = 0.7;

quat normalised(quat q)
{
	const double n = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
	return {q.w / n, q.x / n, q.y / n, q.z / n};
}

/* The turn about the world's vertical that q makes of the camera's view ahead. */
quat yaw_only(const quat &q)
{
	double m[9];
	quat_matrix(q, m);
	const double yaw = std::atan2(m[2], m[8]); /* the view ahead (column 2) seen from above */
	return {std::cos(yaw / 2), 0, std::sin(yaw / 2), 0};
}

/* The shortest turn taking the unit vector up onto the y axis. */
quat levelling(const double up[3])
{
	/* Half-way vector h = (u + y) / |u + y|: the turn is w = u . h, axis u x h. */
	const double hx = up[0], hy = up[1] + 1, hz = up[2];
	const double norm = std::sqrt(hx * hx + hy * hy + hz * hz);
	if (norm < 1e-9) /* upside down: half a turn about x */
		return {0, 1, 0, 0};
	const double h[3] = {hx / norm, hy / norm, hz / norm};
	return {up[0] * h[0] + up[1] * h[1] + up[2] * h[2], up[1] * h[2] - up[2] * h[1], up[2] * h[0] - up[0] * h[2],
		up[0] * h[1] - up[1] * h[0]};
}

} // namespace

quat quat_mul(const quat &a, const quat &b)
{
	return {a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z, a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
		a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x, a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w};
}

quat quat_conj(const quat &q)
{
	return {q.w, -q.x, -q.y, -q.z};
}

void quat_log(const quat &q, double v[3])
{
	const quat p = q.w < 0 ? quat{-q.w, -q.x, -q.y, -q.z} : q;
	const double s = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
	const double k = s < 1e-12 ? 2.0 : 2.0 * std::atan2(s, p.w) / s;
	v[0] = k * p.x;
	v[1] = k * p.y;
	v[2] = k * p.z;
}

quat quat_exp(const double v[3])
{
	const double a = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
	const double k = a < 1e-12 ? 0.5 : std::sin(a / 2) / a;
	return {std::cos(a / 2), k * v[0], k * v[1], k * v[2]};
}

double quat_angle(const quat &q)
{
	const double s = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z);
	return 2.0 * std::atan2(s, std::fabs(q.w));
}

void quat_matrix(const quat &q, double m[9])
{
	const double w = q.w, x = q.x, y = q.y, z = q.z;
	m[0] = 1 - 2 * (y * y + z * z);
	m[1] = 2 * (x * y - w * z);
	m[2] = 2 * (x * z + w * y);
	m[3] = 2 * (x * y + w * z);
	m[4] = 1 - 2 * (x * x + z * z);
	m[5] = 2 * (y * z - w * x);
	m[6] = 2 * (x * z - w * y);
	m[7] = 2 * (y * z + w * x);
	m[8] = 1 - 2 * (x * x + y * y);
}

quat quat_of_matrix(const double m[9])
{
	/* Shepperd's method: from the largest of the four squares, for precision at every angle. */
	const double t = m[0] + m[4] + m[8];
	quat q;
	if (t > m[0] && t > m[4] && t > m[8]) {
		const double s = 2 * std::sqrt(1 + t);
		q = {s / 4, (m[7] - m[5]) / s, (m[2] - m[6]) / s, (m[3] - m[1]) / s};
	} else if (m[0] > m[4] && m[0] > m[8]) {
		const double s = 2 * std::sqrt(1 + m[0] - m[4] - m[8]);
		q = {(m[7] - m[5]) / s, s / 4, (m[1] + m[3]) / s, (m[2] + m[6]) / s};
	} else if (m[4] > m[8]) {
		const double s = 2 * std::sqrt(1 + m[4] - m[0] - m[8]);
		q = {(m[2] - m[6]) / s, (m[1] + m[3]) / s, s / 4, (m[5] + m[7]) / s};
	} else {
		const double s = 2 * std::sqrt(1 + m[8] - m[0] - m[4]);
		q = {(m[3] - m[1]) / s, (m[2] + m[6]) / s, (m[5] + m[7]) / s, s / 4};
	}
	return normalised(q);
}

stabilised_path stabilise(const std::vector<quat> &orientation, const std::vector<double> &times,
			  const path_options &options)
{
	stabilised_path out;
	const size_t n = orientation.size();
	out.smooth.resize(n);
	out.correction.resize(n);
	const double sigma = std::max(options.seconds, 1e-6);
	const double reach = window_sigmas * sigma;
	size_t lo = 0;
	for (size_t i = 0; i < n; i++) {
		while (times[lo] < times[i] - reach)
			lo++;
		/* Weighted least squares of v(t) = a + b (t - t_i), each axis alike. */
		const quat inverse = quat_conj(orientation[i]);
		double s0 = 0, s1 = 0, s2 = 0, sv[3] = {}, stv[3] = {};
		for (size_t j = lo; j < n && times[j] <= times[i] + reach; j++) {
			const double dt = times[j] - times[i];
			const double w = std::exp(-0.5 * dt * dt / (sigma * sigma));
			double v[3];
			quat_log(quat_mul(inverse, orientation[j]), v);
			s0 += w;
			s1 += w * dt;
			s2 += w * dt * dt;
			for (int a = 0; a < 3; a++) {
				sv[a] += w * v[a];
				stv[a] += w * dt * v[a];
			}
		}
		const double det = s0 * s2 - s1 * s1;
		double a[3];
		for (int k = 0; k < 3; k++)
			a[k] = det > 1e-12 * s0 * s0 ? (s2 * sv[k] - s1 * stv[k]) / det : sv[k] / s0;
		out.smooth[i] = normalised(quat_mul(orientation[i], quat_exp(a)));
	}
	if (options.horizon_lock) {
		const bool world_y = options.up[0] == 0 && options.up[1] == 1 && options.up[2] == 0;
		const quat level = levelling(options.up);
		for (quat &q : out.smooth)
			q = world_y ? yaw_only(q) : quat_mul(quat_conj(level), yaw_only(quat_mul(level, q)));
	}

	const double margin = std::max(options.margin_degrees, 0.0) * pi / 180;
	const double knee = knee_share * margin;
	for (size_t i = 0; i < n; i++) {
		const quat c = normalised(quat_mul(quat_conj(orientation[i]), out.smooth[i]));
		double v[3];
		quat_log(c, v);
		const double angle = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
		out.largest_degrees = std::max(out.largest_degrees, angle * 180 / pi);
		if (angle <= knee) {
			out.correction[i] = c;
			continue;
		}
		/* Past the knee the angle follows a tanh towards the margin: smooth, and never past it. */
		out.at_bound++;
		const double eased =
			margin > knee ? knee + (margin - knee) * std::tanh((angle - knee) / (margin - knee)) : margin;
		for (double &x : v)
			x *= eased / angle;
		out.correction[i] = quat_exp(v);
	}
	return out;
}

} // namespace lensfold
