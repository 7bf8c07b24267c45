/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "stereo-scene.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <random>

namespace reference {

namespace {

// Ray-casts a procedural scene of balls, a floor and a sky into a side-by-side fisheye picture or
// a flat one. Each sample becomes a unit direction that shade() follows to the nearest surface,
// whose brightness texture() works out from the hit point alone, so both eyes see the same pattern
// on the same spot. stereo_fisheye() gathers brightness in parallel rows and only then adds noise
// and converts to bytes; flat_scene_picture() converts at once, without noise.
struct point {
	double x, y, z;
};

/* Lattice value noise in three dimensions, smoothly interpolated: a random-looking texture
 * without repeats, so that no point of it looks like another. */
double lattice(int64_t i, int64_t j, int64_t k)
{
	// Unsigned arithmetic wraps, so negative lattice indices hash as well as positive ones.
	uint64_t h = uint64_t(i) * 0x9E3779B97F4A7C15ull ^ uint64_t(j) * 0xC2B2AE3D27D4EB4Full ^
		     uint64_t(k) * 0x165667B19E3779F9ull;
	h ^= h >> 31;
	h *= 0xBF58476D1CE4E5B9ull;
	h ^= h >> 29;
	// The top 53 bits fit a double exactly, giving a value in [0, 1).
	return double(h >> 11) / double(1ull << 53);
}

double smooth(double t)
{
	// The slope is 0 at both ends, so neighbouring cells join without a crease.
	return t * t * (3 - 2 * t);
}

double value_noise(point p)
{
	// Floor, not truncation, keeps the fraction in [0, 1) below zero: -0.3 lies in cell -1 at 0.7.
	const double fx = std::floor(p.x), fy = std::floor(p.y), fz = std::floor(p.z);
	const auto i = int64_t(fx), j = int64_t(fy), k = int64_t(fz);
	const double u = smooth(p.x - fx), v = smooth(p.y - fy), w = smooth(p.z - fz);
	double c[2][2];
	for (int a = 0; a < 2; a++)
		for (int b = 0; b < 2; b++)
			c[a][b] = lattice(i + a, j + b, k) * (1 - w) + lattice(i + a, j + b, k + 1) * w;
	const double c0 = c[0][0] * (1 - v) + c[0][1] * v, c1 = c[1][0] * (1 - v) + c[1][1] * v;
	return c0 * (1 - u) + c1 * u;
}

/* Three octaves at a base frequency (cycles per unit), brightness between about 0.1 and 0.9. */
double texture(point p, double frequency)
{
	double v = 0, weight = 0.55;
	for (int octave = 0; octave < 3; octave++) {
		v += weight * value_noise({p.x * frequency + 17.0 * octave, p.y * frequency, p.z * frequency});
		frequency *= 2.1;
		weight *= 0.6;
	}
	// The weights 0.55, 0.33 and 0.198 sum to 1.078; v = 0.2 maps to 0.1 and 0.95 to 0.9.
	return 0.1 + 0.8 * std::clamp((v - 0.2) / 0.75, 0.0, 1.0);
}

struct ball {
	point centre;
	double radius;
};

/* Balls from a metre and a half to six metres away, in front and to the sides. */
const ball balls[] = {
	{{-0.9, 0.1, 1.6}, 0.35}, {{0.8, -0.3, 2.2}, 0.5}, {{0.0, 0.9, 3.0}, 0.6},
	{{-2.5, -0.2, 2.5}, 0.7}, {{2.6, 0.6, 3.5}, 0.8},  {{-0.4, -0.6, 5.5}, 0.9},
};
constexpr double floor_y = -1.5;

/* What a ray from o along d sees, with an extra ball when its radius is not 0. */
double shade(const point &o, const direction &d, const ball &extra = {{0, 0, 0}, 0})
{
	double nearest = 1e30;
	// Marks "nothing hit"; texture() returns at least 0.1, so no surface can be mistaken for it.
	double value = -1;
	// Runs one past the array, the last turn taking the extra ball.
	for (size_t n = 0; n <= std::size(balls); n++) {
		const ball &b = n < std::size(balls) ? balls[n] : extra;
		if (b.radius <= 0)
			continue;
		const point oc{o.x - b.centre.x, o.y - b.centre.y, o.z - b.centre.z};
		const double half_b = oc.x * d.x + oc.y * d.y + oc.z * d.z;
		const double c = oc.x * oc.x + oc.y * oc.y + oc.z * oc.z - b.radius * b.radius;
		// The quadratic's leading coefficient is left out as 1, so d must have unit length.
		const double disc = half_b * half_b - c;
		if (disc < 0)
			continue;
		// Only the nearer crossing counts: a ball around the ray's origin is not seen.
		const double t = -half_b - std::sqrt(disc);
		if (t > 0 && t < nearest) {
			nearest = t;
			value = texture({o.x + t * d.x, o.y + t * d.y, o.z + t * d.z}, 9.0);
		}
	}
	if (d.y < -1e-6) {
		const double t = (floor_y - o.y) / d.y;
		// From height 0, d.y = -0.5 meets the floor at t = 3; d.y = -0.03 would at 50, and shows
		// sky instead.
		if (t < nearest && t < 40) {
			nearest = t;
			value = texture({o.x + t * d.x, 0.0, o.z + t * d.z}, 3.0);
		}
	}
	// The sky depends on direction alone, never on the origin, hence has no parallax.
	if (value < 0)
		value = texture({d.x, d.y, d.z}, 24.0);
	return value;
}

} // namespace

double stereo_circle_diameter(const stereo_rig &rig)
{
	return 0.97 * std::min(double(rig.height), 0.5 * rig.width) / rig.height;
}

picture stereo_fisheye(const stereo_rig &rig)
{
	picture out;
	out.width = rig.width;
	out.height = rig.height;
	out.rgba.assign(size_t(rig.width) * rig.height * 4, 255);
	const double radius = 0.5 * stereo_circle_diameter(rig) * rig.height;
	std::vector<double> value(size_t(rig.width) * rig.height, 0.0);
	const turn_sines camera = sines_of(rig.camera), right_turn = sines_of(rig.right_turn);
	parallel_rows(rig.height, [&](int y) {
		for (int x = 0; x < rig.width; x++) {
			const int half = x < rig.width / 2 ? 0 : 1;
			// half places the circle in the frame; eye chooses the viewpoint and turn, so swapping
			// moves only the pictures.
			const int eye = rig.lenses_swapped ? 1 - half : half;
			fisheye_lens lens;
			lens.cx = rig.width * (half ? 0.75 : 0.25);
			lens.cy = 0.5 * rig.height;
			lens.radius = radius;
			lens.half_fov = 0.5 * rig.fov_degrees * deg;
			lens.proj = rig.proj;
			const direction side = turn(camera, {eye ? 0.5 * rig.baseline_m : -0.5 * rig.baseline_m, 0, 0});
			const point origin{side.x, side.y, side.z};
			const ball mover{{rig.mover_x, rig.mover_y, rig.mover_z}, rig.mover_radius};
			double sum = 0;
			for (int j = 0; j < 2; j++) {
				for (int i = 0; i < 2; i++) {
					const double sx = x + 0.25 + 0.5 * i, sy = y + 0.25 + 0.5 * j;
					direction l;
					// A rejected sample adds nothing, yet the sum is still divided by 4: a rim
					// pixel with two samples inside gets half brightness.
					if (!fisheye_direction(lens, sx, sy, &l))
						continue;
					const direction d = turn(camera, eye ? unturn(right_turn, l) : l);
					const double rho = std::hypot(sx - lens.cx, sy - lens.cy) / radius;
					sum += shade(origin, d, mover) * (1 - rig.vignetting * rho * rho);
				}
			}
			value[size_t(y) * rig.width + x] = sum / 4;
		}
	});
	// Drawn in one thread in pixel order, so a seed gives the same noise however the rows were
	// scheduled.
	std::mt19937 random(rig.noise_seed);
	std::normal_distribution<double> noise(0.0, rig.noise_codes / 255.0);
	for (size_t i = 0; i < value.size(); i++) {
		// Pixels outside the circles stay exactly black and use up no random draw.
		const double v = value[i] > 0 ? value[i] + noise(random) : 0.0;
		const uint8_t code = to_byte(v);
		out.rgba[4 * i] = code;
		out.rgba[4 * i + 1] = code;
		out.rgba[4 * i + 2] = uint8_t(code * 0.9);
	}
	return out;
}

picture flat_scene_picture(int width, int height)
{
	picture out;
	out.width = width;
	out.height = height;
	out.rgba.assign(size_t(width) * height * 4, 255);
	const double focal = 0.5 * width; /* 90 degrees across */
	parallel_rows(height, [&](int y) {
		for (int x = 0; x < width; x++) {
			const double a = (x + 0.5 - 0.5 * width) / focal, b = -(y + 0.5 - 0.5 * height) / focal;
			const double n = std::sqrt(a * a + b * b + 1);
			// Dividing by n gives shade() the unit direction it needs.
			const uint8_t code = to_byte(shade({0, 0, 0}, {a / n, b / n, 1 / n}));
			uint8_t *p = &out.rgba[(size_t(y) * width + x) * 4];
			p[0] = p[1] = code;
			p[2] = uint8_t(code * 0.9);
		}
	});
	return out;
}

} // namespace reference
