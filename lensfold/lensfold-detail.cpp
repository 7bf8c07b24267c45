/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Detail levels and the per-frame output size. */

#include "lensfold-detail.h"
#include "lensfold.h"
#include "constants.h"

#include <algorithm>
#include <cmath>

namespace lensfold {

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

float core_angle_degrees(int32_t detail)
{
	/* A single-precision product, as the mesh expects: 180 for level "1", 90 for "2" to "4", 60
	 * for "5" and "6", 0 for an empty slot. */
	return detail_levels[static_cast<size_t>(detail)].core_fov_fraction * 180.0f;
}

namespace {

/* Past libobs's largest texture (16384) on each side. */
constexpr int32_t max_eye_height = 16384;

} // namespace

int32_t lens_resolved_height(const output_choice &choice, uint32_t target_height)
{
	const double eye = double(choice.diameter_per_radian) * double(target_height) * double(pi);
	if (!(eye > 0.0) || eye > 65536.0)
		return 0;
	/* A thousandth of a pixel below a whole height is that height: the lens values are floats. */
	const auto height = static_cast<int32_t>(std::ceil(eye - 1e-3));
	return (height + output_alignment - 1) / output_alignment * output_alignment;
}

void layout_base_size(uint32_t target_width, uint32_t target_height, bool mono, bool input_2d, int32_t &width,
		      int32_t &height, const output_choice &choice)
{
	/* A flat 2D picture has no eyes to make square. */
	if (choice.square_eyes && !input_2d && target_height > 0) {
		/* A stored height past any texture's size is capped, so that twice it stays an int. */
		const int32_t eye = std::min(choice.eye_height > 0 ? choice.eye_height
								   : lens_resolved_height(choice, target_height),
					     max_eye_height);
		height = eye;
		width = mono ? eye : 2 * eye;
		return;
	}
	width = static_cast<int32_t>(target_width);
	height = static_cast<int32_t>(target_height);
	if (mono) {
		if (height == uhd_height)
			height = mono_uhd_eye_height;
		/* One fisheye or ERP eye is square; a 2D picture keeps its width. */
		if (!input_2d)
			width = height;
	}
}

frame_geometry detail_geometry(int32_t base_width, int32_t base_height, int32_t detail, bool mono, bool input_2d)
{
	const detail_level &level = detail_levels[static_cast<size_t>(detail)];
	const bool round_output = detail != 0;
	frame_geometry g;
	g.core_height = scaled_length(base_height, level.core_scale, false);
	g.core_width = scaled_length(base_width, level.core_scale, false);
	g.out_width = scaled_length(base_width, level.output_scale, round_output);
	g.out_height = scaled_length(base_height, level.output_scale, round_output);
	g.core_angle_degrees = core_angle_degrees(detail);
	g.second_eye = !mono;
	g.input_2d = input_2d;
	return g;
}

/* The tick and the property sheet's level list share it, so the sizes the list promises are the
 * sizes the tick produces. */
bool target_base_size(obs_source_t *context, bool mono, bool input_2d, int32_t &width, int32_t &height,
		      const output_choice &choice)
{
	width = 0;
	height = 0;
	obs_source_t *target = obs_filter_get_target(context);
	if (!target)
		return false;
	layout_base_size(obs_source_get_base_width(target), obs_source_get_base_height(target), mono, input_2d, width,
			 height, choice);
	return true;
}

frame_geometry filter_geometry(const lensfold_data *filter)
{
	return {filter->out_width,
		filter->out_height,
		filter->core_width,
		filter->core_height,
		core_angle_degrees(filter->detail),
		!filter->mono,
		filter->input_2d};
}

frame_geometry published_geometry(lensfold_data *filter, bool *valid)
{
	pthread_mutex_lock(&filter->sheet_lock);
	const frame_geometry g = filter->sheet;
	if (valid)
		*valid = filter->sheet_valid;
	pthread_mutex_unlock(&filter->sheet_lock);
	return g;
}

void video_tick(void *data, float)
{
	auto *filter = static_cast<lensfold_data *>(data);
	/* Without a target the base size is 0 x 0, and every level's sizes are 0 with it. */
	int32_t base_width = 0;
	int32_t base_height = 0;
	target_base_size(filter->context, filter->mono, filter->input_2d, base_width, base_height, filter->output);
	const frame_geometry g =
		detail_geometry(base_width, base_height, filter->detail, filter->mono, filter->input_2d);

	filter->core_height = g.core_height;
	filter->core_width = g.core_width;
	filter->out_width = g.out_width;
	filter->out_height = g.out_height;

	pthread_mutex_lock(&filter->sheet_lock);
	filter->sheet = g;
	filter->sheet_valid = true;
	pthread_mutex_unlock(&filter->sheet_lock);
}

} // namespace lensfold
