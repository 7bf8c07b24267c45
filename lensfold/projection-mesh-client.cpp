/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "projection-mesh-client.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Hands the procedure r's address, so the answer comes back in r's own fields.
// filter_mesh_projection calls this twice with one r: first for the counts, then to have its
// arrays filled.
bool call(obs_source_t *filter, lensfold::projection_mesh_request &r)
{
	calldata_t cd;
	calldata_init(&cd);
	calldata_set_ptr(&cd, "request", &r);
	const bool called = proc_handler_call(obs_source_get_proc_handler(filter), "projection_mesh", &cd);
	calldata_free(&cd);
	return called;
}

/* Whether the right lens's mesh is the left's moved by half the frame (to a millionth). */
bool same_but_half(const projection_mesh &left, const projection_mesh &right)
{
	// Triangles are compared as index lists, so the same shape with its points in another order
	// counts as different.
	if (left.vertices.size() != right.vertices.size() || left.triangles != right.triangles)
		return false;
	for (size_t i = 0; i < left.vertices.size(); i++) {
		const mesh_vertex &a = left.vertices[i], &b = right.vertices[i];
		// Only u may differ: 0.2 on the left needs 0.7 on the right. A left u above 0.5 is refused
		// because the caller doubles it, which would pass 1.
		if (a.x != b.x || a.y != b.y || a.z != b.z || a.v != b.v || std::fabs(a.u + 0.5f - b.u) > 1e-6f ||
		    a.u > 0.5f)
			return false;
	}
	return true;
}

} // namespace

bool filter_mesh_projection(obs_source_t *filter, int32_t frame, uint32_t input_width, uint32_t input_height,
			    mesh_projection &mesh, std::string &error)
{
	mesh = {};
	lensfold::projection_mesh_request r{};
	r.frame = frame;
	r.input_width = input_width;
	r.input_height = input_height;
	if (!call(filter, r)) {
		error = "this lensfold plug-in gives no mesh projection";
		return false;
	}
	// One buffer of each kind holds both eyes, the first eye's entries before the second's.
	std::vector<lensfold::projection_mesh_point> points(r.point_counts[0] + r.point_counts[1]);
	std::vector<uint32_t> triangles(r.index_counts[0] + r.index_counts[1]);
	if (!r.error && r.meshes > 0) {
		r.points = points.data();
		r.point_capacity = points.size();
		r.triangles = triangles.data();
		r.index_capacity = triangles.size();
		call(filter, r);
	}
	// Catches a failure of either call, since both report in r.
	if (r.error) {
		error = std::string("the filter gives no mesh projection: ") + strerror(r.error);
		return false;
	}
	std::vector<projection_mesh> meshes(size_t(r.meshes));
	size_t p = 0, t = 0;
	for (size_t e = 0; e < meshes.size(); e++) {
		for (size_t i = 0; i < r.point_counts[e]; i++, p++) {
			const lensfold::projection_mesh_point &q = points[p];
			meshes[e].vertices.push_back({q.x, q.y, q.z, q.u, q.v});
		}
		// Indices are copied unshifted, so each eye's count from its own first point. With index
		// counts 6 and 9, the second eye takes entries 6 to 14.
		meshes[e].triangles.assign(triangles.begin() + long(t),
					   triangles.begin() + long(t + r.index_counts[e]));
		t += r.index_counts[e];
		if (meshes[e].triangles.empty()) {
			error = "the filter's mesh projection holds no triangles: the lens sees nothing of its eye";
			return false;
		}
	}
	/* Lenses alike, each in its half: one mesh over a half, which the stereo mode splits. */
	if (meshes.size() == 2 && same_but_half(meshes[0], meshes[1])) {
		for (mesh_vertex &v : meshes[0].vertices)
			v.u *= 2.0f;
		meshes.pop_back();
	}
	// Runs after the merge, so per_eye is false for two lenses alike.
	if (!meshes.empty()) {
		mesh.box = mesh_box(meshes, true);
		mesh.per_eye = meshes.size() == 2;
	}
	return true;
}
