/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* A program's side of the filter's procedure "projection_mesh": the meshes asked for and made
 * into the mshp box of the spherical video metadata. */

#include "lensfold-projection-mesh.h"
#include "vr180-mesh.h"

#include <obs.h>

#include <string>

/* The filter's mesh projection of frame (a projection_mesh_frame) for an input of this size:
 * true with mesh.box empty when the frame needs none (level 1 output), false with the reason
 * when the filter cannot give it. */
bool filter_mesh_projection(obs_source_t *filter, int32_t frame, uint32_t input_width, uint32_t input_height,
			    mesh_projection &mesh, std::string &error);
