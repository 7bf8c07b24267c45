/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "float-render.h"

namespace robust {

float_image render_float(obs_source_t *source)
{
	/* A cleared pixel reads as NaN: one the filter leaves undrawn shows as well. */
	host::request req;
	req.width = obs_source_get_width(source);
	req.height = obs_source_get_height(source);
	req.format = GS_RGBA32F;
	vec4_set(&req.clear_color, NAN, NAN, NAN, NAN);
	return host::render_float(source, req);
}

size_t count_non_finite(const float_image &image)
{
	size_t n = 0;
	for (size_t i = 0; i < image.rgba.size(); i += 4)
		n += !(std::isfinite(image.rgba[i]) && std::isfinite(image.rgba[i + 1]) &&
		       std::isfinite(image.rgba[i + 2]) && std::isfinite(image.rgba[i + 3]));
	return n;
}

} // namespace robust
