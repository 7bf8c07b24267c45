#include "projection-mesh-client.h"

#include <cstring>
#include <vector>

namespace {

bool call(obs_source_t *filter, lensfold::projection_mesh_request &r)
{
	calldata_t cd;
	calldata_init(&cd);
	calldata_set_ptr(&cd, "request", &r);
	const bool called = proc_handler_call(obs_source_get_proc_handler(filter), "projection_mesh", &cd);
	calldata_free(&cd);
	return called;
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
	std::vector<lensfold::projection_mesh_point> points(r.point_counts[0] + r.point_counts[1]);
	std::vector<uint32_t> triangles(r.index_counts[0] + r.index_counts[1]);
	if (!r.error && r.meshes > 0) {
		r.points = points.data();
		r.point_capacity = points.size();
		r.triangles = triangles.data();
		r.index_capacity = triangles.size();
		call(filter, r);
	}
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
		meshes[e].triangles.assign(triangles.begin() + long(t),
					   triangles.begin() + long(t + r.index_counts[e]));
		t += r.index_counts[e];
		if (meshes[e].triangles.empty()) {
			error = "the filter's mesh projection holds no triangles: the lens sees nothing of its eye";
			return false;
		}
	}
	if (!meshes.empty()) {
		mesh.box = mesh_box(meshes, true);
		mesh.per_eye = meshes.size() == 2;
	}
	return true;
}
