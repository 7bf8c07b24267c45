#pragma once

/* An analytic scene known in every direction, the fisheye picture a pair of ideal 180-degree
 * equidistant lenses would take of it, and the VR180 eyes it should unwarp to. Everything here is
 * computed from the lens model and the meaning of the detail levels, in double precision,
 * without the filter's code, so that the filter's output can be judged against it. */

#include <cstdint>
#include <functional>
#include <vector>

namespace scene {

constexpr double pi = 3.14159265358979323846;
constexpr double deg = pi / 180.0;

struct direction {
	double x, y, z; /* x right, y up, z forward (the lens axis) */
};

direction from_lon_lat(double lon, double lat);

/* Brightness in [0, 1] that eye 0 (left) or 1 (right) sees in direction d: a checkerboard of
 * 7.5-degree cells with edges about a pixel wide, and zone plates whose frequency rises to
 * about 80 % of the input's Nyquist limit, in the core and in the periphery. The right eye's
 * scene is mirrored, so a swapped eye shows. */
double brightness(int eye, const direction &d);

/* Output layout of a detail level ("1" = level 0 ... "6" = level 5) for a stereo fisheye or
 * ERP input of base size width x height: both eyes square, out_height on a side. */
struct layout {
	int out_width, out_height, core_width, core_height;
	double core_fraction; /* share of the 180-degree field the core carries, per axis */
	int eye() const { return out_height; }
	int core() const { return core_height; }
	int border() const { return (eye() - core()) / 2; }
};
layout level_layout(int level, int width, int height);
/* The same pixel count as level's eyes, spread uniformly: a plain smaller VR180 frame. */
layout uniform_layout(int level, int width, int height);

/* Texture coordinate across an eye at a position p (pixels from the eye's edge) along one axis:
 * the core carries the central share of the field at full density, each border the rest of its
 * half, compressed. */
double eye_coordinate(double p, int eye_length, int core_length, double core_fraction);

/* Direction seen at a point (x, y) of an eye (pixels, continuous, from its top-left corner). */
direction eye_direction(const layout &l, double x, double y);

/* Pixels as RGBA rows, grey scene, opaque. */
struct picture {
	int width = 0, height = 0;
	std::vector<uint8_t> rgba;
};

/* The side-by-side fisheye picture of the scene, each pixel averaged over samples x samples
 * points inside it; black outside the lens circles. Each circle is centred in its half and has
 * a diameter of diameter times the frame's height (1: it touches the half's edges). */
picture fisheye_input(int width, int height, int samples, double diameter = 1.0);

/* The ideal stereo output of the scene at this layout: every output pixel averaged over
 * samples x samples points of its footprint on the sphere, i.e. the scene filtered to exactly
 * the density the layout gives each pixel. */
picture truth(const layout &l, int samples);

/* Runs body(row) for rows 0..rows-1 on all cores. */
void parallel_rows(int rows, const std::function<void(int)> &body);

uint8_t to_byte(double v);

} // namespace scene
