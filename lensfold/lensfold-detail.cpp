/* Detail levels and the per-frame output size. */

#include "lensfold.h"
#include "constants.h"

#include <cmath>

using namespace lensfold_constants;

/* Constant-initialised, so the table exists before the host calls any entry point. */
constinit const std::array<detail_level, 12> detail_levels = {{
	/* key, core_scale, output_scale, core_fov_fraction */
	{"1", 1.0f, 1.0f, 1.0f},
	{"2", 0.5f, 0.875f, 0.5f},
	{"3", 0.5f, 0.75f, 0.5f},
	{"4", 0.5f, forty_three_64ths, 0.5f},
	{"5", one_third, forty_three_64ths, one_third},
	{"6", one_third, seventy_three_128ths, one_third},
	{"", 0.0f, 0.0f, 0.0f},
	{"", 0.0f, 0.0f, 0.0f},
	{"", 0.0f, 0.0f, 0.0f},
	{"", 0.0f, 0.0f, 0.0f},
	{"", 0.0f, 0.0f, 0.0f},
	{"", 0.0f, 0.0f, 0.0f},
}};

constinit const std::array<const char *, detail_level_count> detail_level_texts = {
	"1 - Original", "2 - High", "3 - Medium-High", "4 - Medium", "5 - Medium-Low", "6 - Low",
};

/* Scales a length in single precision and rounds up. The product must be a float: 1920 times
 * the float nearest 1/3 is exactly 640.0f, while in double it is 640.0000191 and would give 641. */
int32_t scaled_length(int32_t base, float factor, bool round_to_16)
{
	const float product = static_cast<float>(base) * factor;
	int32_t length = static_cast<int32_t>(std::ceil(product));
	if (round_to_16)
		length = (length + output_alignment - 1) / output_alignment * output_alignment;
	return length;
}

/* Gives the size the levels scale from: the target's base size, except that in mono a UHD
 * height counts as 1920 lines and a fisheye or ERP eye is square. Returns false, leaving 0 x 0,
 * when the filter has no target. The tick and the property sheet's level list share it, so the
 * sizes the list promises are the sizes the tick produces. */
bool detail_base_size(const lensfold_data *filter, int32_t &width, int32_t &height)
{
	return layout_base_size(filter->context, filter->mono, filter->input_2d, width, height);
}

/* The same for a layout given apart from the record: the property sheet asks it for the settings
 * being edited, before update() has run for them. */
bool layout_base_size(obs_source_t *context, bool mono, bool input_2d, int32_t &width, int32_t &height)
{
	width = 0;
	height = 0;
	obs_source_t *target = obs_filter_get_target(context);
	if (!target)
		return false;

	width = static_cast<int32_t>(obs_source_get_base_width(target));
	height = static_cast<int32_t>(obs_source_get_base_height(target));
	if (mono) {
		if (height == uhd_height)
			height = mono_uhd_eye_height;
		/* One fisheye or ERP eye is square; a 2D picture keeps its width. */
		if (!input_2d)
			width = height;
	}
	return true;
}

/* The sizes of the last tick, for the property sheet's thread. */
sheet_sizes published_sizes(lensfold_data *filter)
{
	pthread_mutex_lock(&filter->sheet_lock);
	const sheet_sizes s = filter->sheet;
	pthread_mutex_unlock(&filter->sheet_lock);
	return s;
}

/* The field the core carries on each axis: 180 for level "1", 90 for "2" to "4", 60 for "5" and
 * "6", 0 for an empty slot; a single-precision product, as the mesh expects. */
float core_angle_degrees(const lensfold_data *filter)
{
	return detail_levels[static_cast<size_t>(filter->detail)].core_fov_fraction * 180.0f;
}

void video_tick(void *data, float)
{
	auto *filter = static_cast<lensfold_data *>(data);
	find_remap_param(&filter->remap, filter->effect);

	int32_t base_width = 0;
	int32_t base_height = 0;
	float core_scale = 1.0f;
	float output_scale = 1.0f;

	if (detail_base_size(filter, base_width, base_height)) {
		const detail_level &level = detail_levels[static_cast<size_t>(filter->detail)];
		core_scale = level.core_scale;
		output_scale = level.output_scale;
	}

	const bool round_output = filter->detail != 0;
	filter->core_height = scaled_length(base_height, core_scale, false);
	filter->core_width = scaled_length(base_width, core_scale, false);
	filter->out_width = scaled_length(base_width, output_scale, round_output);
	filter->out_height = scaled_length(base_height, output_scale, round_output);

	const sheet_sizes published = {true,
				       filter->out_width,
				       filter->out_height,
				       filter->core_width,
				       filter->core_height,
				       core_angle_degrees(filter),
				       !filter->mono,
				       filter->input_2d};
	pthread_mutex_lock(&filter->sheet_lock);
	filter->sheet = published;
	pthread_mutex_unlock(&filter->sheet_lock);
}
