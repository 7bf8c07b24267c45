/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* The mesh projection of the spherical video metadata (sv3d > proj > mshp in MP4, Matroska
 * ProjectionType 3): the frame's pixels stay where they are and meshes say in which direction
 * each one looks. FFmpeg writes and reads only the equirectangular projection, so the writers
 * here let it write that, with room for the mesh held in the video track's name, and then
 * rewrite the track in place at the same length: no byte moves outside the track, no chunk or
 * cluster offset changes. */

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdint>
#include <string>
#include <vector>

/* OpenGL axes: -Z forward, +X right, +Y up; u, v from the picture's lower-left corner. */
struct mesh_vertex {
	float x, y, z, u, v;
};

/* Triangles, counter-clockwise seen from the centre, three vertex indices each. */
struct projection_mesh {
	std::vector<mesh_vertex> vertices;
	std::vector<uint32_t> triangles;
};

struct mesh_projection {
	/* The whole mshp box; empty: no mesh, the equirectangular projection stays. */
	std::vector<uint8_t> box;
	/* Two meshes, left then right, with u, v over the whole frame: stereo mode custom (3). */
	bool per_eye = false;
	/* The video track's own name, kept while its room holds the mesh (start_vr180_file). */
	std::string title;
	bool titled = false;
};

/* The mshp box of one mesh (both eyes, split by the stereo mode) or two (left, right), its
 * meshes deflated ('dfl8') or not ('raw '). */
std::vector<uint8_t> mesh_box(const std::vector<projection_mesh> &meshes, bool deflate);

/* Gives the video stream (the one with spherical side data) a name as long as the mesh needs,
 * keeping its own in mesh; before the header is written. False when out of memory. */
bool reserve_mesh_room(AVFormatContext *format, mesh_projection &mesh);

/* Puts mesh into the file written with its room, in place of its equirectangular projection,
 * and gives the track its own name back. Returns "" or the reason. */
std::string write_mesh_projection(const std::string &path, const std::string &container, const mesh_projection &mesh);

/* The mesh projection of a file's video track: "" and mesh.box empty when it has none, or the
 * reason the file could not be read. */
std::string read_mesh_projection(const std::string &path, mesh_projection &mesh);

/* FFmpeg's demuxer reports the mesh projection it does not read (the mshp box, the stereo mode
 * custom) as errors whenever such a file is opened: FFmpeg's default log, without those two
 * notes, for a program that reads back what it wrote and has no log of its own. */
void drop_mesh_notes();
