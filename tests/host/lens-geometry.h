#pragma once

/* What the render tests predict output pixels from, written here without the filter's code:
 * directions on the sphere and the detail levels' factors with their size rule. */

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace lens_geometry {

constexpr double pi = 3.14159265358979323846;
constexpr double deg = pi / 180.0;

/* A unit direction: x to the right, y up, z along the lens axis. */
struct direction {
	double x, y, z;
};

inline direction from_lon_lat(double lon, double lat)
{
	return {std::cos(lat) * std::sin(lon), std::sin(lat), std::cos(lat) * std::cos(lon)};
}

/* The angle between two unit directions, precise also when it is small. */
inline double angle_between(const direction &a, const direction &b)
{
	const double cx = a.y * b.z - a.z * b.y, cy = a.z * b.x - a.x * b.z, cz = a.x * b.y - a.y * b.x;
	return std::atan2(std::sqrt(cx * cx + cy * cy + cz * cz), a.x * b.x + a.y * b.y + a.z * b.z);
}

/* A scene of Gaussian dots at directions given in degrees, each cut to 0 beyond a radius so that
 * dots set far enough apart never reach into each other's windows. */
struct dot {
	double lon, lat;
};

inline double dot_value(const dot &k, const direction &d, double sigma, double cut)
{
	const double a = angle_between(d, from_lon_lat(k.lon * deg, k.lat * deg));
	return a > cut ? 0.0 : std::exp(-a * a / (2.0 * sigma * sigma));
}

inline double dots_scene(const std::vector<dot> &dots, const direction &d, double sigma, double cut)
{
	double v = 0.0;
	for (const dot &k : dots)
		v += dot_value(k, d, sigma, cut);
	return std::min(v, 1.0);
}

inline uint8_t to_byte(double v)
{
	return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0));
}

/* The levels "1" to "6": the core's and the output's factor of the base size, and the share of
 * the field the core carries. */
struct level_factors {
	float core, out, fraction;
};
constexpr level_factors levels[] = {{1.0f, 1.0f, 1.0f},
				    {0.5f, 0.875f, 0.5f},
				    {0.5f, 0.75f, 0.5f},
				    {0.5f, 43.0f / 64, 0.5f},
				    {1.0f / 3, 43.0f / 64, 1.0f / 3},
				    {1.0f / 3, 73.0f / 128, 1.0f / 3}};

/* A length: the single-precision product of the base length and the factor, rounded up, and for
 * the output of every level but the first rounded up to 16. */
inline int size_rule(float base, float factor, bool align)
{
	const int v = int(std::ceil(base * factor));
	return align ? (v + 15) / 16 * 16 : v;
}

} // namespace lens_geometry
