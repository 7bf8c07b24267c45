/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Export of the left eye's mesh as a Wavefront OBJ file that undoes the compression ("unsquish"):
 * its geometry is the eye's texture space and its texture coordinates are the output image, so a
 * player that draws it with the filter's output as texture sees the uncompressed eye. */

#include "lensfold-mesh-export.h"
#include "atomic-file.h"
#include "lensfold-mesh.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace lensfold {

namespace {

/* Six significant digits in general format, the trailing zeros dropped (0.25, 1, 0.333333),
 * always with a decimal point whatever locale the host has set. */
void put_number(FILE *file, float value)
{
	char text[32];
	const std::to_chars_result r =
		std::to_chars(text, text + sizeof(text), static_cast<double>(value), std::chars_format::general, 6);
	fwrite(text, 1, static_cast<size_t>(r.ptr - text), file);
}

void put_pair(FILE *file, const char *tag, float a, float b, const char *tail)
{
	fputs(tag, file);
	put_number(file, a);
	fputc(' ', file);
	put_number(file, b);
	fputs(tail, file);
}

void write_obj(FILE *file, const char *name, const vec3 *points, const vec2 *uvs, int32_t count, int32_t out_width,
	       int32_t out_height)
{
	fprintf(file, "g %s\n", name);
	for (int32_t i = 0; i < count; i++)
		put_pair(file, "v ", uvs[i].x, uvs[i].y, " 0.0\n");
	const float width = static_cast<float>(out_width);
	const float height = static_cast<float>(out_height);
	for (int32_t i = 0; i < count; i++)
		put_pair(file, "vt ", points[i].x / width, points[i].y / height, "\n");
	for (int32_t a = 1; a + 2 <= count; a += 3)
		fprintf(file, "f %d/%d %d/%d %d/%d\n", a, a, a + 1, a + 1, a + 2, a + 2);
}

/* Returns 0, or the errno of the first step that failed. */
int write_file(const char *path, atomic_write &w, const vec3 *points, const vec2 *uvs, int32_t count, int32_t out_width,
	       int32_t out_height)
{
	/* Its own descriptor: fclose closes it, the commit closes the write's. */
	const int fd = dup(w.fd);
	FILE *file = fd < 0 ? nullptr : fdopen(fd, "w");
	if (!file) {
		const int error = errno;
		if (fd >= 0)
			close(fd);
		return error;
	}

	const char *slash = strrchr(path, '/');
	write_obj(file, slash ? slash + 1 : path, points, uvs, count, out_width, out_height);

	errno = 0;
	int error = 0;
	if (fflush(file) != 0 || ferror(file))
		error = errno ? errno : EIO;
	if (fclose(file) != 0 && !error)
		error = errno ? errno : EIO;
	return error;
}

} // namespace

/* Writes the left eye's lattice, unshifted and triangulated as the renderer draws it, to path.
 * The text goes to a temporary file first (atomic-file.h) and is renamed over path, or the file
 * a symbolic link path names, only when complete, so a failure never leaves a partial file, and
 * an earlier export stays intact. Every outcome is logged; returns whether the file was written,
 * and the errno of a failure in error_code. Sizes of 0 (no tick yet, no target, or an empty
 * detail slot) describe no mesh and are refused. */
bool write_unsquish_mesh(const char *path, const frame_geometry &geometry, int *error_code)
{
	if (!path)
		path = "";

	int error = 0;
	const frame_geometry &g = geometry;
	if (g.out_width <= 0 || g.out_height <= 0) {
		error = EINVAL;
	} else {
		const eye_lattice lattice = build_eye_lattice(g.core_angle_degrees, g.out_width, g.out_height,
							      g.core_width, g.core_height, g.second_eye, g.input_2d);
		vec3 points[eye_vertex_count];
		vec2 uvs[eye_vertex_count];
		const int32_t count = triangulate_eye(lattice, points, uvs);

		for (const std::string &stale : remove_stale_temporaries({path}))
			blog(LOG_INFO, "[Lensfold] Removed %s, left by an export that was stopped", stale.c_str());
		atomic_write w;
		if (!begin_atomic_write(path, w).empty()) {
			error = w.error;
		} else if ((error = write_file(path, w, points, uvs, count, g.out_width, g.out_height)) != 0) {
			cancel_atomic_write(w);
		} else if (!commit_atomic_write(w, true).empty()) {
			error = w.error;
		}
	}

	if (error_code)
		*error_code = error;
	if (error) {
		blog(LOG_ERROR, "[Lensfold] Couldn't write unsquish mesh to %s: %s", path, strerror(error));
		return false;
	}
	blog(LOG_INFO, "[Lensfold] Wrote unsquish mesh to %s", path);
	return true;
}

} // namespace lensfold
