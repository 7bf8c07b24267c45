/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "scenes.h"

#include "lens.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace reference {

namespace {

/* A dot's direction, kept for the next samples: a picture asks for the same few dots at every
 * pixel, and their sines and cosines took a sixth of the pixel tests' time. The same values as
 * computing them anew, which a dot not in the table still does. */
direction direction_of(const dot &k)
{
	struct entry {
		double lon, lat;
		direction d;
		bool used;
	};
	thread_local std::array<entry, 64> table{};
	const auto bits = [](double v) {
		uint64_t b;
		std::memcpy(&b, &v, sizeof b);
		return b;
	};
	uint64_t h = (bits(k.lon) * 0x9E3779B97F4A7C15ull) ^ (bits(k.lat) * 0xC2B2AE3D27D4EB4Full);
	entry &e = table[(h >> 58) & 63];
	if (!e.used || bits(e.lon) != bits(k.lon) || bits(e.lat) != bits(k.lat))
		e = {k.lon, k.lat, from_lon_lat(k.lon * deg, k.lat * deg), true};
	return e.d;
}

} // namespace

double dot_value(const dot &k, const direction &d, double sigma, double cut)
{
	const double a = angle_between(d, direction_of(k));
	return a > cut ? 0.0 : std::exp(-a * a / (2.0 * sigma * sigma));
}

double dots_scene(const std::vector<dot> &dots, const direction &d, double sigma, double cut)
{
	double v = 0.0;
	for (const dot &k : dots)
		v += dot_value(k, d, sigma, cut);
	return std::min(v, 1.0);
}

namespace {

struct marker {
	double lon, lat; /* degrees */
	rgb colour;
};

const marker markers[] = {
	{0, 0, {1.0, 0.9, 0.1}},     /* yellow: the lens axis */
	{-45, 30, {0.9, 0.1, 0.1}},  /* red */
	{45, 30, {0.1, 0.8, 0.2}},   /* green */
	{-45, -30, {0.1, 0.8, 0.9}}, /* cyan */
	{45, -30, {0.9, 0.2, 0.8}},  /* magenta */
	{0, 60, {1.0, 0.5, 0.0}},    /* orange */
	{0, -60, {0.2, 0.3, 1.0}},   /* blue */
	{-75, 0, {1.0, 1.0, 1.0}},   /* white, far left */
	{75, 0, {0.1, 0.1, 0.1}},    /* black, far right */
};
constexpr double marker_radius = 4.0 * deg;
constexpr double right_eye_shift = -2.0 * deg;

/* Distance in degrees from a to the nearest multiple of 15 degrees. */
double grid_distance(double a_degrees)
{
	const double m = std::fmod(std::fabs(a_degrees), 15.0);
	return std::min(m, 15.0 - m);
}

} // namespace

rgb sample_scene(const direction &d, bool right_eye)
{
	const double lon = std::atan2(d.x, d.z);
	const double lat = std::asin(std::clamp(d.y, -1.0, 1.0));
	rgb c;
	const double t = lat / (pi / 2); /* -1 at the nadir, 1 at the zenith */
	if (t >= 0)
		c = {0.55 - 0.35 * t, 0.70 - 0.30 * t, 0.95};
	else
		c = {0.45 + 0.15 * t, 0.40 + 0.15 * t, 0.25 + 0.10 * t};

	const double lon_d = lon / deg, lat_d = lat / deg;
	/* Meridians converge at the poles: measure the meridian line's width along the parallel. */
	const double lon_width = grid_distance(lon_d) * std::cos(lat);
	const bool central = std::fabs(lon_d) < 1.0 && lon_width < 0.6;
	const bool horizon = std::fabs(lat_d) < 0.6;
	if (central || horizon)
		c = {1.0, 1.0, 1.0};
	else if (lon_width < 0.3 || grid_distance(lat_d) < 0.3)
		c = {0.08, 0.08, 0.12};

	/* Inside a disc: the angle to its centre is below the radius, or the cosine above. */
	static const double cos_radius = std::cos(marker_radius);
	static const auto centres = [] {
		std::vector<direction> v[2];
		for (const marker &m : markers) {
			v[0].push_back(from_lon_lat(m.lon * deg, m.lat * deg));
			v[1].push_back(from_lon_lat(m.lon * deg + right_eye_shift, m.lat * deg));
		}
		return std::to_array(v);
	}();
	const std::vector<direction> &eye = centres[right_eye ? 1 : 0];
	for (size_t i = 0; i < eye.size(); i++) {
		const direction &k = eye[i];
		if (d.x * k.x + d.y * k.y + d.z * k.z > cos_radius)
			c = markers[i].colour;
	}
	return c;
}

picture sample_picture(int width, int height)
{
	const double half = width / 2.0;
	const double radius = std::min(half, double(height)) / 2.0;
	constexpr int ss = 4;
	picture out;
	out.width = width;
	out.height = height;
	out.rgba.resize(size_t(width) * height * 4);
	for (int y = 0; y < height; y++) {
		for (int x = 0; x < width; x++) {
			const bool right_eye = x >= half;
			const fisheye_lens lens = {right_eye ? 1.5 * half : 0.5 * half, height / 2.0, radius};
			rgb sum = {0, 0, 0};
			for (int j = 0; j < ss; j++) {
				for (int i = 0; i < ss; i++) {
					direction d;
					if (fisheye_direction(lens, x + (i + 0.5) / ss, y + (j + 0.5) / ss, &d)) {
						const rgb c = sample_scene(d, right_eye);
						sum.r += c.r;
						sum.g += c.g;
						sum.b += c.b;
					}
				}
			}
			uint8_t *p = &out.rgba[(size_t(y) * width + x) * 4];
			p[0] = to_byte(sum.r / (ss * ss));
			p[1] = to_byte(sum.g / (ss * ss));
			p[2] = to_byte(sum.b / (ss * ss));
			p[3] = 255;
		}
	}
	return out;
}

namespace {

/* Zone plates: cos(k q^2) within a chord q of their centre. The local frequency k q / pi rises
 * to k r / pi cycles per radian at the rim r, about 80 % of the Nyquist limit of a 1920-pixel
 * fisheye circle (1920 / pi / 2 = 306 cycles per radian) and far above what the compressed
 * periphery of the smaller detail levels can hold: there the filter must average. */
constexpr double plate_radius = 0.14;
constexpr double plate_k = pi * 245.0 / plate_radius;

struct plate {
	double lon, lat; /* degrees */
};
/* Two in the core of every level, the rest where levels "2" to "6" compress. */
constexpr plate plates[] = {{0, 0},   {-24, 17},  {40, -34}, {72, 4},   {-68, -30},
			    {10, 71}, {-22, -74}, {58, 58},  {-64, 60}, {84, -62}};

struct plate_centres {
	direction c[std::size(plates)];
	plate_centres()
	{
		for (size_t i = 0; i < std::size(plates); i++)
			c[i] = from_lon_lat(plates[i].lon * deg, plates[i].lat * deg);
	}
};
const plate_centres centres;

void put_grey(uint8_t *p, double v)
{
	p[0] = p[1] = p[2] = to_byte(v);
	p[3] = 255;
}

} // namespace

double zone_scene(int eye, const direction &d_in)
{
	direction d = d_in;
	if (eye == 1)
		d.x = -d.x;
	for (const direction &c : centres.c) {
		const double dx = d.x - c.x, dy = d.y - c.y, dz = d.z - c.z;
		const double q2 = dx * dx + dy * dy + dz * dz;
		if (q2 < plate_radius * plate_radius)
			return 0.5 + 0.42 * std::cos(plate_k * q2);
	}
	/* Checker cells of 7.5 degrees in longitude and latitude; tanh gives edges about 0.1
	 * degree wide, so that a few samples per pixel integrate them well. */
	const double lon = std::atan2(d.x, d.z);
	const double lat = std::asin(std::clamp(d.y, -1.0, 1.0));
	const double phase = eye == 1 ? 0.5 : 0.0;
	const double s = std::sin(24.0 * lon) * std::sin(24.0 * lat + phase);
	return 0.5 + 0.3 * std::tanh(s / 0.05);
}

picture zone_fisheye(int width, int height, int samples, double diameter)
{
	picture out;
	out.width = width;
	out.height = height;
	out.rgba.assign(size_t(width) * height * 4, 0);
	const double radius = diameter * height / 2;
	parallel_rows(height, [&](int y) {
		for (int x = 0; x < width; x++) {
			const int eye = x >= width / 2;
			const fisheye_lens lens = {(eye ? 0.75 : 0.25) * width, 0.5 * height, radius};
			double sum = 0.0;
			for (int j = 0; j < samples; j++) {
				for (int i = 0; i < samples; i++) {
					direction d;
					if (fisheye_direction(lens, x + (i + 0.5) / samples, y + (j + 0.5) / samples,
							      &d))
						sum += zone_scene(eye, d);
				}
			}
			put_grey(&out.rgba[(size_t(y) * width + x) * 4], sum / (samples * samples));
		}
	});
	return out;
}

bool in_lens_half(const direction &d, double input_aspect)
{
	/* The circle's horizontal reach from its centre, in heights, is 0.5 rho cos(psi); its half
	 * reaches input_aspect / 4 to either side. */
	const double r = std::hypot(d.x, d.y);
	if (r == 0.0)
		return true;
	const double rho = std::atan2(r, d.z) / (pi / 2);
	return std::abs(rho * d.x / r) <= input_aspect / 2;
}

picture zone_truth(const layout &l, int samples, double input_aspect)
{
	picture out;
	out.width = l.out_width;
	out.height = l.out_height;
	out.rgba.assign(size_t(out.width) * out.height * 4, 0);
	const eye eyes[2] = {l.stereo_eye(0), l.stereo_eye(1)};
	parallel_rows(out.height, [&](int y) {
		for (int x = 0; x < out.width; x++) {
			double sum = 0.0;
			for (int j = 0; j < samples; j++)
				for (int i = 0; i < samples; i++) {
					/* By point, not by pixel: for an odd width the eyes meet inside one. */
					const double dx = (i + 0.5) / samples;
					const int eye = x + dx >= eyes[1].x0;
					const direction d =
						eyes[eye].at(x - eyes[eye].x0 + dx, y + (j + 0.5) / samples);
					if (in_lens_half(d, input_aspect))
						sum += zone_scene(eye, d);
				}
			put_grey(&out.rgba[(size_t(y) * out.width + x) * 4], sum / (samples * samples));
		}
	});
	return out;
}

} // namespace reference
