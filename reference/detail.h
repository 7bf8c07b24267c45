/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* The detail levels as the product describes them, modelled without the filter's code: each
 * level's factors of the base size, the size rule, and the layout of an eye, whose core carries
 * the central share of the field at the input's density and whose borders the rest, compressed. */

#include "sphere.h"

namespace reference {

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
int size_rule(float base, float factor, bool align);

/* The direction an eye shows at texture coordinate (u, v), 0..1 from its top-left corner: a
 * 180-degree field, longitude and latitude linear in u and v. */
direction texture_direction(double u, double v);

/* One axis of an eye: the core carries the central share f of the field, the near border is
 * half the spare length rounded down, the far one takes what is left, so it may be a pixel
 * longer. */
struct eye_axis {
	double length, border, core, f;

	double m() const { return (1.0 - f) / 2.0; }
	double far_border() const { return length - border - core; }
	/* Texture coordinate at position p (pixels from the eye's edge). A border of no length
	 * squeezes its share of the field into none, as the mesh's degenerate quads there do. */
	double coordinate(double p) const;
	/* The position of texture coordinate t. */
	double position(double t) const;
};

/* An axis of this length whose core is core long (at most the whole length). */
eye_axis make_axis(double length, double core, double fraction);

/* An eye starting x0 across the output. Where both axes have equal borders the texture
 * coordinate is separable; where one has an odd spare pixel the mesh's edge points lie a pixel
 * beyond the core's far side, so the borders next to the core are trapezoids, and the coordinate
 * is interpolated over the mesh's own triangles. */
struct eye {
	double x0;
	eye_axis x, y;

	bool symmetric() const { return x.far_border() == x.border; }
	bool separable() const { return x.far_border() == x.border && y.far_border() == y.border; }
	/* The direction at point (px, py) of the eye (pixels from its top-left corner). */
	direction at(double px, double py) const;
};

/* Output layout of a detail level (0 = "1" ... 5 = "6") for a stereo fisheye or ERP input of
 * base size width x height. Each eye fills its half of the output, so an eye is out_width / 2
 * wide (a half pixel for an odd width) and out_height high; its core is half the level's core
 * width, rounded up and at most the eye's width, across and core_height down, and so carries the
 * input's own density on each axis. For a source twice as wide as high the eyes and their cores
 * are square. */
struct layout {
	int out_width, out_height, core_width, core_height;
	double core_fraction; /* share of the 180-degree field the core carries, per axis */
	double eye_width() const { return out_width / 2.0; }
	double eye_height() const { return out_height; }
	double eye_core_width() const;
	double eye_core_height() const { return core_height; }
	/* Where eye 0 (left) or 1 (right) starts across the output. */
	double eye_x(int eye) const { return eye * eye_width(); }
	/* Eye 0 (left) or 1 (right) of a stereo output. */
	reference::eye stereo_eye(int eye) const;
};
layout level_layout(int level, int width, int height);
/* A plain smaller VR180 frame: two square eyes side by side, each with the pixel count of one of
 * level's eyes, spread uniformly. */
layout uniform_layout(int level, int width, int height);

} // namespace reference
