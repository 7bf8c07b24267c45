#include "scene.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

namespace scene {

direction from_lon_lat(double lon, double lat)
{
	return {std::cos(lat) * std::sin(lon), std::sin(lat), std::cos(lat) * std::cos(lon)};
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

} // namespace

double brightness(int eye, const direction &d_in)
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

uint8_t to_byte(double v)
{
	return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0));
}

layout level_layout(int level, int width, int height)
{
	struct factors {
		float core, out, fraction;
	};
	/* The detail levels as the product describes them: core and output factors of the base
	 * size, and the share of the field the core carries. */
	constexpr factors table[] = {{1.0f, 1.0f, 1.0f},
				     {0.5f, 0.875f, 0.5f},
				     {0.5f, 0.75f, 0.5f},
				     {0.5f, 43.0f / 64, 0.5f},
				     {1.0f / 3, 43.0f / 64, 1.0f / 3},
				     {1.0f / 3, 73.0f / 128, 1.0f / 3}};
	auto len = [](int n, float s, bool align) {
		const int v = int(std::ceil(float(n) * s));
		return align ? (v + 15) / 16 * 16 : v;
	};
	const factors &f = table[level];
	return {len(width, f.out, level > 0), len(height, f.out, level > 0), len(width, f.core, false),
		len(height, f.core, false), double(f.fraction)};
}

double layout::eye_core_width() const
{
	return std::min(double((core_width + 1) / 2), eye_width());
}

layout uniform_layout(int level, int width, int height)
{
	const layout l = level_layout(level, width, height);
	const int side = int(std::lround(std::sqrt(l.eye_width() * l.eye_height())));
	return {2 * side, side, 2 * side, side, 1.0};
}

double eye_coordinate(double p, double eye_length, double core_length, double f)
{
	const double border = std::trunc((eye_length - core_length) / 2);
	const double far_border = eye_length - border - core_length;
	const double m = (1.0 - f) / 2.0;
	/* A border of no length squeezes its share of the field into none: the mesh's quads there
	 * are degenerate. */
	if (p < border)
		return p / border * m;
	if (p < border + core_length || far_border == 0.0)
		return m + (p - border) / core_length * f;
	return 1.0 - m + (p - border - core_length) / far_border * m;
}

direction eye_direction(const layout &l, double x, double y)
{
	const double u = eye_coordinate(x, l.eye_width(), l.eye_core_width(), l.core_fraction);
	const double v = eye_coordinate(y, l.eye_height(), l.eye_core_height(), l.core_fraction);
	return from_lon_lat((u - 0.5) * pi, (0.5 - v) * pi);
}

void parallel_rows(int rows, const std::function<void(int)> &body)
{
	const unsigned n = std::max(1u, std::thread::hardware_concurrency());
	std::atomic<int> next{0};
	std::vector<std::thread> workers;
	for (unsigned t = 0; t < n; t++)
		workers.emplace_back([&] {
			for (int r = next++; r < rows; r = next++)
				body(r);
		});
	for (std::thread &w : workers)
		w.join();
}

namespace {

void put_grey(uint8_t *p, double v)
{
	p[0] = p[1] = p[2] = to_byte(v);
	p[3] = 255;
}

} // namespace

picture fisheye_input(int width, int height, int samples, double diameter)
{
	picture out;
	out.width = width;
	out.height = height;
	out.rgba.assign(size_t(width) * height * 4, 0);
	/* Horizontal distances in heights, so that the circles are round in pixels. */
	const double aspect = double(width) / height;
	parallel_rows(height, [&](int y) {
		for (int x = 0; x < width; x++) {
			const int eye = x >= width / 2;
			const double centre_x = eye ? 0.75 : 0.25;
			double sum = 0.0;
			for (int j = 0; j < samples; j++) {
				for (int i = 0; i < samples; i++) {
					/* Invert the equidistant lens: radius rho of the circle sees
					 * theta = rho * 90 degrees off the axis. */
					const double nx = (x + (i + 0.5) / samples) / width;
					const double ny = (y + (j + 0.5) / samples) / height;
					const double a = 2.0 * (nx - centre_x) * aspect / diameter;
					const double b = -2.0 * (ny - 0.5) / diameter;
					const double rho = std::hypot(a, b);
					if (rho > 1.0)
						continue;
					const double psi = std::atan2(b, a), theta = rho * pi / 2;
					const direction d = {std::sin(theta) * std::cos(psi),
							     std::sin(theta) * std::sin(psi), std::cos(theta)};
					sum += brightness(eye, d);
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

picture truth(const layout &l, int samples, double input_aspect)
{
	picture out;
	out.width = l.out_width;
	out.height = l.out_height;
	out.rgba.assign(size_t(out.width) * out.height * 4, 0);
	const double half = l.eye_x(1);
	parallel_rows(out.height, [&](int y) {
		for (int x = 0; x < out.width; x++) {
			double sum = 0.0;
			for (int j = 0; j < samples; j++)
				for (int i = 0; i < samples; i++) {
					/* By point, not by pixel: for an odd width the eyes meet inside one. */
					const double dx = (i + 0.5) / samples;
					const int eye = x + dx >= half;
					const direction d =
						eye_direction(l, x - l.eye_x(eye) + dx, y + (j + 0.5) / samples);
					if (in_lens_half(d, input_aspect))
						sum += brightness(eye, d);
				}
			put_grey(&out.rgba[(size_t(y) * out.width + x) * 4], sum / (samples * samples));
		}
	});
	return out;
}

} // namespace scene
