/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* The eye alignment run on the reference model's stereo pictures, as its tests and its benchmark
 * run it: the picture through JPEG, the lenses the filter's settings give for the rig, and the
 * alignment on a picture as the plug-in hands it over. */

#include "eye-align.h"
#include "stereo-scene.h"

namespace stereo_fixtures {

/* The picture as a JPEG at quality 90 would bring it back, as a camera's stills do. */
reference::picture through_jpeg(const reference::picture &p);

/* The value of the "lens_projection" list that names the projection. */
const char *projection_key(reference::projection p);

/* The lenses as lenses_from_settings reads them from the settings a fitted filter holds for the
 * rig: each circle centred in its half with the rig's diameter and field of view, the rig's
 * projection, "lenses_swapped" as the rig has it, no turn yet. */
lensfold::eye_align_lenses lenses_for(const reference::stereo_rig &rig);

/* align_eyes on the picture's RGBA rows. */
lensfold::eye_alignment align(const reference::picture &p, const lensfold::eye_align_lenses &lenses,
			      lensfold::eye_align_share share);

} // namespace stereo_fixtures
