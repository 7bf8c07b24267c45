/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "detect-circles.h"
#include "input-picture.h"
#include "lens-circles.h"
#include "options.h"
#include "report.h"
#include "video-input.h"

#include <cstdio>

// Measures the two lens circles on one decoded picture and prints them as fractions of the frame.
// Stills and videos are decoded by different readers into the same RGBA buffer, so everything
// after that is shared. JSON goes to stdout and messages go through report, and nothing is printed
// to stdout until circles are found, so a failed run leaves no partial settings behind.
int detect_circles(const frame &f, bool allow_damaged, bool swapped)
{
	std::vector<uint8_t> rgba;
	uint32_t width = 0, height = 0;
	const int status = has_video_extension(f.input)
				   ? first_video_frame(f.input, allow_damaged, rgba, width, height)
				   : read_input_picture(f.input, allow_damaged, rgba, width, height);
	if (status != exit_ok)
		return status;

	const lens_circles_found found =
		circles_per_lens(find_lens_circles(rgba.data(), width, height, width * 4), swapped);
	if (!found.found) {
		report("no lens circles found in " + f.input + ": " + found.reason);
		return exit_input;
	}
	// Centre x is a fraction of the width, while centre y and diameter are fractions of the
	// height, as the summary's arithmetic below shows.
	const std::pair<setting_id, double> circles[] = {
		{setting_id::left_center_x, found.left.center_x},   {setting_id::left_center_y, found.left.center_y},
		{setting_id::left_diameter, found.left.diameter},   {setting_id::right_center_x, found.right.center_x},
		{setting_id::right_center_y, found.right.center_y}, {setting_id::right_diameter, found.right.diameter},
	};
	printf("{\n");
	/* The file says how its left and right are meant, so that --settings with it alone is right. */
	if (swapped)
		printf("  \"%s\": true,\n", setting_key(setting_id::lenses_swapped));
	// JSON allows no comma after the last entry. The swapped line above can always end in one
	// because these entries follow it.
	for (size_t i = 0; i < std::size(circles); i++)
		printf("  \"%s\": %.6f%s\n", setting_key(circles[i].first), circles[i].second,
		       i + 1 < std::size(circles) ? "," : "");
	printf("}\n");
	/* In the frame, where the swapped circles' settings are half a width off. */
	const double shift = swapped ? 0.5 : 0.0;
	char summary[640];
	// With swapped lenses, a left centre x of 0.25 in a frame 8000 wide is shown as (0.25 + 0.5) *
	// 8000 = 6000 px.
	snprintf(summary, sizeof(summary),
		 "lens circles in %s (%u x %u): left centre (%.1f, %.1f) px, diameter %.1f px; right centre "
		 "(%.1f, %.1f) px, diameter %.1f px; fit residual %.2f / %.2f px%s",
		 f.input.c_str(), width, height, (found.left.center_x + shift) * width, found.left.center_y * height,
		 found.left.diameter * height, (found.right.center_x - shift) * width, found.right.center_y * height,
		 found.right.diameter * height, found.rms_px[0], found.rms_px[1],
		 swapped ? " (lenses swapped: the left lens is the right half's circle)" : "");
	report(summary);
	return exit_ok;
}
