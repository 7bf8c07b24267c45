#include "float-render.h"

namespace robust {

float_image render_float(obs_source_t *source)
{
	/* A cleared pixel reads as NaN: one the filter leaves undrawn shows as well. */
	vec4 clear_color;
	vec4_set(&clear_color, NAN, NAN, NAN, NAN);
	return host::render_float(source, obs_source_get_width(source), obs_source_get_height(source), GS_RGBA32F,
				  clear_color);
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
