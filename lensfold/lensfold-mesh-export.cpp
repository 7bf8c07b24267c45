/* Export of the left eye's mesh as a Wavefront OBJ file that undoes the compression ("unsquish"):
 * its geometry is the eye's texture space and its texture coordinates are the output image, so a
 * player that draws it with the filter's output as texture sees the uncompressed eye. */

#include "lensfold-mesh-export.h"
#include "lensfold-mesh.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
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

/* Opens a new file beside path (same directory, so the final rename cannot cross file systems),
 * under a name no other writer uses. Returns the descriptor, or -1 with errno set. */
int open_temporary(const char *path, char *temp, size_t size)
{
	static std::atomic<unsigned> serial;
	const char *slash = strrchr(path, '/');
	const int dir_length = slash ? static_cast<int>(slash - path + 1) : 0;
	for (int attempt = 0; attempt < 100; attempt++) {
		snprintf(temp, size, "%.*s.unsquish-%ld-%u.tmp", dir_length, path, static_cast<long>(getpid()),
			 serial.fetch_add(1));
		const int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
		if (fd >= 0 || errno != EEXIST)
			return fd;
	}
	return -1;
}

/* Returns 0, or the errno of the first step that failed. */
int write_file(const char *path, const char *temp, int fd, const vec3 *points, const vec2 *uvs, int32_t count,
	       int32_t out_width, int32_t out_height)
{
	/* A file it replaces keeps its permissions. */
	struct stat old;
	if (stat(path, &old) == 0 && S_ISREG(old.st_mode) && fchmod(fd, old.st_mode & 07777) != 0) {
		const int error = errno;
		close(fd);
		return error;
	}

	FILE *file = fdopen(fd, "w");
	if (!file) {
		const int error = errno;
		close(fd);
		return error;
	}

	const char *slash = strrchr(path, '/');
	write_obj(file, slash ? slash + 1 : path, points, uvs, count, out_width, out_height);

	errno = 0;
	int error = 0;
	if (fflush(file) != 0 || ferror(file))
		error = errno ? errno : EIO;
	else if (fsync(fileno(file)) != 0)
		error = errno;
	if (fclose(file) != 0 && !error)
		error = errno ? errno : EIO;
	if (!error && rename(temp, path) != 0)
		error = errno;
	return error;
}

} // namespace

/* Writes the left eye's lattice, unshifted and triangulated as the renderer draws it, to path.
 * The text goes to a temporary file first and is renamed over path only when complete, so a
 * failure never leaves a partial file, and an earlier export stays intact. Every outcome is
 * logged; returns whether the file was written, and the errno of a failure in error_code. Sizes of 0 (no tick yet, no target, or an empty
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

		const size_t size = strlen(path) + 64;
		char *temp = static_cast<char *>(bmalloc(size));
		const int fd = open_temporary(path, temp, size);
		if (fd < 0) {
			error = errno;
		} else {
			error = write_file(path, temp, fd, points, uvs, count, g.out_width, g.out_height);
			if (error)
				unlink(temp);
		}
		bfree(temp);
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
