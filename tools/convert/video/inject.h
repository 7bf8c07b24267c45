/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* lensfold-convert --inject-metadata: the VR180 metadata written into a copy of a video file,
 * without libobs, the plug-in or an X display. */

#include "options.h"
#include "vr180-mesh.h"
#include "vr180-metadata.h"

/* Checks that only options of this mode are given and the input and output are named. Returns an
 * exit status, having reported why not. */
int check_inject_options(const convert_options &opts);

/* Checks that only options of this mode are given and the paths, copies the input, prints the
 * written path; with a mesh (--keep-fisheye), tagged with that projection. Returns an exit
 * status. */
int inject_metadata(const convert_options &opts, const mesh_projection *mesh = nullptr,
		    eye_layout layout = eye_layout::stereo);

/* Whether the settings given need the filter: the lenses' meshes (--keep-fisheye), a detail
 * level's mesh, or anything more than the eye layout. */
bool inject_needs_filter(const convert_options &opts);

/* --inject-metadata with the filter, in a headless libobs: the lenses' meshes for the input's
 * frame size (--keep-fisheye), or a detail level's mesh for square eyes of a given height, from
 * the settings given; then the copy as above. */
int inject_lens_meshes(const convert_options &opts);
