#pragma once

/* Renders a source into a 32-bit float render target and reads it back, so that a NaN or an
 * infinity written by a shader stays visible (an 8-bit target would turn it into some byte). */

#include <obs.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace robust {

struct float_image {
	uint32_t width = 0;
	uint32_t height = 0;
	std::vector<float> rgba;
	const float *at(uint32_t x, uint32_t y) const { return &rgba[(size_t(y) * width + x) * 4]; }
};

/* The source with its filter chain at its current size; an empty image for a 0 x 0 source. */
float_image render_float(obs_source_t *source);

/* Pixels of which any channel is NaN or infinite. */
size_t count_non_finite(const float_image &image);

} // namespace robust
