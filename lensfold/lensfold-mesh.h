/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* The eye mesh: a 3 x 3 grid of quads per eye, in a dynamic vertex buffer of both eyes. */

#include <obs-module.h>
#include <graphics/vec2.h>
#include <graphics/vec3.h>

#include <array>
#include <cstdint>

namespace lensfold {

struct eye_lattice {
	std::array<vec2, 16> positions;
	std::array<vec2, 16> uvs;
};
constexpr int32_t eye_vertex_count = 54;
constexpr int32_t mesh_vertex_count = 2 * eye_vertex_count;

gs_vertbuffer_t *make_eye_vbuffer();
bool eyes_side_by_side(bool second_eye, bool input_2d);
eye_lattice build_eye_lattice(float core_angle_degrees, int32_t out_width, int32_t out_height, int32_t core_width,
			      int32_t core_height, bool second_eye, bool input_2d);
float right_eye_shift(int32_t out_width, int32_t out_height, bool input_2d);
int32_t triangulate_eye(const eye_lattice &lattice, vec3 *points, vec2 *uvs);
void fill_eye_mesh(gs_vertbuffer_t *vbuffer, float core_angle_degrees, int32_t out_width, int32_t out_height,
		   int32_t core_width, int32_t core_height, bool second_eye, bool input_2d);

} // namespace lensfold
