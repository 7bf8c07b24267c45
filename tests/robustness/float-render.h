/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* Renders a source into a 32-bit float render target and reads it back, so that a NaN or an
 * infinity written by a shader stays visible (an 8-bit target would turn it into some byte). */

#include "host.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace robust {

using float_image = host::float_image;

/* The source with its filter chain at its current size; an empty image for a 0 x 0 source. */
float_image render_float(obs_source_t *source);

/* Pixels of which any channel is NaN or infinite. */
size_t count_non_finite(const float_image &image);

} // namespace robust
