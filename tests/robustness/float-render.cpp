#include "float-render.h"
#include "obs-host.h"

#include <cstring>

namespace robust {

float_image render_float(obs_source_t *source)
{
	float_image out;
	const uint32_t width = obs_source_get_width(source);
	const uint32_t height = obs_source_get_height(source);

	/* A cleared pixel reads as NaN: one the filter leaves undrawn shows as well. */
	vec4 clear_color;
	vec4_set(&clear_color, NAN, NAN, NAN, NAN);
	const std::vector<uint8_t> rows =
		obs_host::render_rows(source, width, height, GS_RGBA32F, 4 * sizeof(float), clear_color);
	if (rows.empty())
		return out;

	out.width = width;
	out.height = height;
	out.rgba.resize(size_t(width) * height * 4);
	memcpy(out.rgba.data(), rows.data(), rows.size());
	return out;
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
