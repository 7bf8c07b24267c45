/* Draws the bundled sample: a dual-fisheye picture of an analytic scene, two equidistant
 * 180-degree lens circles, round, each centred in its half of the frame and as large as fits:
 * the frame's height across for a frame twice as wide as high (the filter's default circles),
 * the half's width for a narrower frame such as UHD, where the filter's circle diameter (a
 * fraction of the height) is width / (2 height). The scene is known for every
 * direction, so what the filter makes of it can be checked by eye and by program:
 *   - a horizon gradient: sky above (bluer towards the zenith), ground below (browner downwards);
 *   - grid lines every 15 degrees of longitude and latitude (dark), the horizon and the central
 *     meridian drawn wider and white;
 *   - coloured discs of 4 degrees radius at fixed directions, yellow at the lens axis; in the right
 *     eye every disc sits 2 degrees further left, as a near object does for a right eye.
 * Direction convention, that of the filter's output: lon positive to the right, lat positive up,
 * the lens looking along lon = lat = 0. Each pixel averages 4 x 4 samples for clean edges.
 *
 * Usage: sample-dual-fisheye OUT.png [WIDTH HEIGHT]   (default 1024 x 512) */

#include "png-write.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr double pi = 3.14159265358979323846;
constexpr double deg = pi / 180.0;

struct rgb {
	double r, g, b;
};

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

struct vec3 {
	double x, y, z;
};

vec3 from_lon_lat(double lon, double lat)
{
	return {std::cos(lat) * std::sin(lon), std::sin(lat), std::cos(lat) * std::cos(lon)};
}

/* Distance in degrees from a to the nearest multiple of 15 degrees. */
double grid_distance(double a_degrees)
{
	const double m = std::fmod(std::fabs(a_degrees), 15.0);
	return std::min(m, 15.0 - m);
}

/* The scene seen in direction d, which has longitude lon and latitude lat (radians). */
rgb scene(const vec3 &d, double lon, double lat, bool right_eye)
{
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
		std::vector<vec3> v[2];
		for (const marker &m : markers) {
			v[0].push_back(from_lon_lat(m.lon * deg, m.lat * deg));
			v[1].push_back(from_lon_lat(m.lon * deg + right_eye_shift, m.lat * deg));
		}
		return std::to_array(v);
	}();
	const std::vector<vec3> &eye = centres[right_eye ? 1 : 0];
	for (size_t i = 0; i < eye.size(); i++) {
		const vec3 &k = eye[i];
		if (d.x * k.x + d.y * k.y + d.z * k.z > cos_radius)
			c = markers[i].colour;
	}
	return c;
}

/* Direction of a point in a lens picture: normalised radius rho (1 on the circle) and angle psi
 * (counter-clockwise from the right, as seen in the picture) give theta = rho * 90 degrees off
 * the axis. Returns false outside the circle. */
bool lens_direction(double dx, double dy, double radius, vec3 *d, double *lon, double *lat)
{
	const double rho = std::hypot(dx, dy) / radius;
	if (rho > 1.0)
		return false;
	const double theta = rho * pi / 2;
	const double psi = std::atan2(-dy, dx);
	*d = {std::sin(theta) * std::cos(psi), std::sin(theta) * std::sin(psi), std::cos(theta)};
	*lon = std::atan2(d->x, d->z);
	*lat = std::asin(std::clamp(d->y, -1.0, 1.0));
	return true;
}

uint8_t to_byte(double v)
{
	return uint8_t(std::lround(std::clamp(v, 0.0, 1.0) * 255.0));
}

bool parse_size(const char *text, uint32_t *out)
{
	char *end = nullptr;
	const long v = strtol(text, &end, 10);
	if (!*text || *end || v < 2 || v > 16384)
		return false;
	*out = uint32_t(v);
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	uint32_t width = 1024, height = 512;
	if ((argc != 2 && argc != 4) ||
	    (argc == 4 && (!parse_size(argv[2], &width) || !parse_size(argv[3], &height)))) {
		fprintf(stderr, "usage: %s OUT.png [WIDTH HEIGHT]\n", argv[0]);
		return 2;
	}

	const double half = width / 2.0;
	const double radius = std::min(half, double(height)) / 2.0;
	constexpr int ss = 4;
	std::vector<uint8_t> rgba(size_t(width) * height * 4);
	for (uint32_t y = 0; y < height; y++) {
		for (uint32_t x = 0; x < width; x++) {
			const bool right_eye = x >= half;
			const double cx = right_eye ? 1.5 * half : 0.5 * half, cy = height / 2.0;
			rgb sum = {0, 0, 0};
			for (int j = 0; j < ss; j++) {
				for (int i = 0; i < ss; i++) {
					const double px = x + (i + 0.5) / ss, py = y + (j + 0.5) / ss;
					vec3 d;
					double lon, lat;
					if (lens_direction(px - cx, py - cy, radius, &d, &lon, &lat)) {
						const rgb c = scene(d, lon, lat, right_eye);
						sum.r += c.r;
						sum.g += c.g;
						sum.b += c.b;
					}
				}
			}
			uint8_t *p = &rgba[(size_t(y) * width + x) * 4];
			p[0] = to_byte(sum.r / (ss * ss));
			p[1] = to_byte(sum.g / (ss * ss));
			p[2] = to_byte(sum.b / (ss * ss));
			p[3] = 255;
		}
	}

	const std::string error = write_file_atomically(argv[1], encode_png(rgba.data(), width, height));
	if (!error.empty()) {
		fprintf(stderr, "%s: cannot write %s: %s\n", argv[0], argv[1], error.c_str());
		return 1;
	}
	return 0;
}
