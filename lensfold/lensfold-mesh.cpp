/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The eye mesh: a 3 x 3 grid of quads per eye whose centre quad carries the full-density core
 * and whose eight border quads carry the compressed periphery. */

#include "lensfold-mesh.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace lensfold {

namespace {

/* Lattice indices of the 18 triangles, all clockwise on the output image (y down). */
constexpr std::array<uint8_t, eye_vertex_count> triangle_indices = {
	1,  2,  13, 1,  13, 12, /* top border */
	13, 4,  5,  13, 5,  14, /* right border */
	15, 14, 7,  15, 7,  8,  /* bottom border */
	11, 12, 15, 11, 15, 10, /* left border */
	12, 13, 14, 12, 14, 15, /* core */
	0,  12, 11, 0,  1,  12, /* top-left corner */
	2,  3,  13, 3,  4,  13, /* top-right corner */
	14, 5,  6,  14, 6,  7,  /* bottom-right corner */
	15, 8,  9,  15, 9,  10, /* bottom-left corner */
};

vec2 point(float x, float y)
{
	vec2 v;
	vec2_set(&v, x, y);
	return v;
}

vec2 uv(float u, float v)
{
	vec2 t;
	vec2_set(&t, u, v);
	return t;
}

} // namespace

gs_vertbuffer_t *make_eye_vbuffer()
{
	auto *vb_data = static_cast<gs_vb_data *>(bmalloc(sizeof(gs_vb_data)));
	memset(vb_data, 0, sizeof(*vb_data));

	vb_data->num = mesh_vertex_count;
	vb_data->points = static_cast<vec3 *>(bmalloc(sizeof(vec3) * mesh_vertex_count));
	vb_data->num_tex = 1;
	vb_data->tvarray = static_cast<gs_tvertarray *>(bmalloc(sizeof(gs_tvertarray)));
	vb_data->tvarray[0].width = 2;
	vb_data->tvarray[0].array = bmalloc(sizeof(vec2) * mesh_vertex_count);
	memset(vb_data->points, 0, sizeof(vec3) * mesh_vertex_count);
	memset(vb_data->tvarray[0].array, 0, sizeof(vec2) * mesh_vertex_count);

	/* The buffer owns vb_data from here on, also when creation fails. */
	gs_vertbuffer_t *vbuffer = gs_vertexbuffer_create(vb_data, GS_DYNAMIC);
	if (!vbuffer)
		blog(LOG_ERROR, "Couldn't create vbuffer!");
	return vbuffer;
}

/* Whether the eyes share the output side by side, each in its own half. Plain 2D video has one
 * eye only, also in stereo. */
bool eyes_side_by_side(bool second_eye, bool input_2d)
{
	return second_eye && !input_2d;
}

/* Builds one eye's 16 lattice points. Edge points use eye_w - border_x and
 * out_height - border_y, core corners border_x + core_w and border_y + core_height, so an odd
 * border leaves the edge points one pixel beyond the core's far side, as intended.
 *
 * Side by side, each eye is exactly half the output wide, whatever the output's shape: VR180
 * players split the frame at its middle. Its core is half the core width, rounded up, and so
 * carries the input's own horizontal density, as core_height carries its vertical one; for a
 * source twice as wide as high that is core_height, as for a square eye. An odd output width
 * (only at level "1", where the core is the whole eye) splits at a half pixel. All values are
 * integers or halves below 2^24, so the float arithmetic is exact. */
eye_lattice build_eye_lattice(float core_angle_degrees, int32_t out_width, int32_t out_height, int32_t core_width,
			      int32_t core_height, bool second_eye, bool input_2d)
{
	float eye_w;
	float core_w;
	if (input_2d) {
		eye_w = static_cast<float>(out_width);
		core_w = static_cast<float>(core_width);
	} else if (eyes_side_by_side(second_eye, input_2d)) {
		eye_w = static_cast<float>(out_width) * 0.5f;
		core_w = std::min(static_cast<float>(core_width / 2 + core_width % 2), eye_w);
	} else {
		eye_w = static_cast<float>(out_height);
		core_w = static_cast<float>(core_height);
	}
	const float eye_h = static_cast<float>(out_height);
	const float core_h = static_cast<float>(core_height);
	/* Halved toward zero, as integer division would. */
	const float border_x = std::trunc((eye_w - core_w) * 0.5f);
	const float border_y = static_cast<float>((out_height - core_height) / 2);
	const float f = core_angle_degrees / 180.0f;
	const float m = (1.0f - f) * 0.5f;
	const float far_edge = 1.0f - m;
	const float far_core = m + f;

	eye_lattice l;
	l.positions = {
		point(0, 0),
		point(border_x, 0),
		point(eye_w - border_x, 0),
		point(eye_w, 0),
		point(eye_w, border_y),
		point(eye_w, eye_h - border_y),
		point(eye_w, eye_h),
		point(eye_w - border_x, eye_h),
		point(border_x, eye_h),
		point(0, eye_h),
		point(0, eye_h - border_y),
		point(0, border_y),
		point(border_x, border_y),
		point(border_x + core_w, border_y),
		point(border_x + core_w, border_y + core_h),
		point(border_x, border_y + core_h),
	};
	l.uvs = {
		uv(0.0f, 0.0f), uv(m, 0.0f),        uv(far_edge, 0.0f),     uv(1.0f, 0.0f),
		uv(1.0f, m),    uv(1.0f, far_edge), uv(1.0f, 1.0f),         uv(far_edge, 1.0f),
		uv(m, 1.0f),    uv(0.0f, 1.0f),     uv(0.0f, far_edge),     uv(0.0f, m),
		uv(m, m),       uv(far_core, m),    uv(far_core, far_core), uv(m, far_core),
	};
	return l;
}

/* Side by side the right eye starts at the middle of the output. A 2D right eye is never
 * drawn; its copy keeps the shift by the output height. */
float right_eye_shift(int32_t out_width, int32_t out_height, bool input_2d)
{
	return input_2d ? static_cast<float>(out_height) : static_cast<float>(out_width) * 0.5f;
}

int32_t triangulate_eye(const eye_lattice &lattice, vec3 *points, vec2 *uvs)
{
	for (int32_t i = 0; i < eye_vertex_count; i++) {
		const uint8_t k = triangle_indices[static_cast<size_t>(i)];
		vec3_set(&points[i], lattice.positions[k].x, lattice.positions[k].y, 0.0f);
		uvs[i] = lattice.uvs[k];
	}
	return eye_vertex_count;
}

/* Rewrites the buffer's arrays in place; the upload happens when the renderer flushes. */
void fill_eye_mesh(gs_vertbuffer_t *vbuffer, float core_angle_degrees, int32_t out_width, int32_t out_height,
		   int32_t core_width, int32_t core_height, bool second_eye, bool input_2d)
{
	eye_lattice lattice = build_eye_lattice(core_angle_degrees, out_width, out_height, core_width, core_height,
						second_eye, input_2d);

	gs_vb_data *vb_data = gs_vertexbuffer_get_data(vbuffer);
	vec3 *points = vb_data->points;
	auto *uvs = static_cast<vec2 *>(vb_data->tvarray[0].array);

	const int32_t written = triangulate_eye(lattice, points, uvs);

	if (second_eye) {
		const float shift = right_eye_shift(out_width, out_height, input_2d);
		for (vec2 &p : lattice.positions)
			p.x += shift;
		triangulate_eye(lattice, points + written, uvs + written);
	}
}

} // namespace lensfold
