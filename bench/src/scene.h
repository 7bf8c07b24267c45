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
 * ERP input of base size width x height. Each eye fills its half of the output, so an eye is
 * out_width / 2 wide (a half pixel for an odd width) and out_height high; its core is half the
 * level's core width, rounded up and at most the eye's width, across and core_height down, and
 * so carries the input's own density on each axis. For a source twice as wide as high the eyes
 * and their cores are square. */
struct layout {
	int out_width, out_height, core_width, core_height;
	double core_fraction; /* share of the 180-degree field the core carries, per axis */
	double eye_width() const { return out_width / 2.0; }
	double eye_height() const { return out_height; }
	double eye_core_width() const;
	double eye_core_height() const { return core_height; }
	/* Where eye 0 (left) or 1 (right) starts across the output. */
	double eye_x(int eye) const { return eye * eye_width(); }
};
layout level_layout(int level, int width, int height);
/* A plain smaller VR180 frame: two square eyes side by side, each with the pixel count of one of
 * level's eyes, spread uniformly. */
layout uniform_layout(int level, int width, int height);

/* Texture coordinate across an eye at a position p (pixels from the eye's edge) along one axis:
 * the core carries the central share of the field at full density, each border the rest of its
 * half, compressed. The near border is half the spare length rounded down; the far one takes
 * what is left, so it may be a pixel longer. */
double eye_coordinate(double p, double eye_length, double core_length, double core_fraction);

/* Direction seen at a point (x, y) of an eye (pixels, continuous, from its top-left corner). */
direction eye_direction(const layout &l, double x, double y);

/* Pixels as RGBA rows, grey scene, opaque. */
struct picture {
	int width = 0, height = 0;
	std::vector<uint8_t> rgba;
};

/* The side-by-side fisheye picture of the scene, each pixel averaged over samples x samples
 * points inside it; black outside the lens circles. Each circle is round in pixels, centred in
 * its half and has a diameter of diameter times the frame's height (1 in a 2:1 frame: it
 * touches the half's edges); a half narrower than that cuts its circle. */
picture fisheye_input(int width, int height, int samples, double diameter = 1.0);

/* Whether the unit-diameter lens of fisheye_input, in a frame input_aspect times as wide as
 * high, pictures direction d inside its own half of the frame. A half narrower than the circle
 * cuts it, and the filter shows black where a lens's picture would lie beyond its half. */
bool in_lens_half(const direction &d, double input_aspect);

/* The ideal stereo output of the scene at this layout: every output pixel averaged over
 * samples x samples points of its footprint on the sphere, i.e. the scene filtered to exactly
 * the density the layout gives each pixel; black where the lenses of an input_aspect frame
 * (fisheye_input at diameter 1) picture nothing. */
picture truth(const layout &l, int samples, double input_aspect);

/* Runs body(row) for rows 0..rows-1 on all cores. */
void parallel_rows(int rows, const std::function<void(int)> &body);

uint8_t to_byte(double v);

} // namespace scene
