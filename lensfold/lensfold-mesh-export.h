/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* Export of the "unsquish" mesh as a Wavefront OBJ file. */

#include "lensfold-detail.h"

namespace lensfold {

bool write_unsquish_mesh(const char *path, const frame_geometry &geometry, int *error_code = nullptr);

} // namespace lensfold
