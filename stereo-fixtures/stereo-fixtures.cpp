/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The eye alignment's fixtures: the reference model's stereo pictures and the settings a fitted
 * filter holds for them. */

#include "stereo-fixtures.h"
#include "settings-table.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstring>
#include <utility>
#include <vector>

namespace stereo_fixtures {

reference::picture through_jpeg(const reference::picture &p)
{
	const cv::Mat rgba(p.height, p.width, CV_8UC4, const_cast<uint8_t *>(p.rgba.data()));
	std::vector<uint8_t> bytes;
	cv::Mat bgr;
	cv::cvtColor(rgba, bgr, cv::COLOR_RGBA2BGR);
	cv::imencode(".jpg", bgr, bytes, {cv::IMWRITE_JPEG_QUALITY, 90});
	const cv::Mat decoded = cv::imdecode(bytes, cv::IMREAD_COLOR);
	reference::picture out = p;
	cv::Mat back(p.height, p.width, CV_8UC4, out.rgba.data());
	cv::cvtColor(decoded, back, cv::COLOR_BGR2RGBA);
	return out;
}

const char *projection_key(reference::projection p)
{
	/* The model numbers its projections as the filter's list does. */
	return lensfold::setting(lensfold::setting_id::projection).items[size_t(p)].value;
}

lensfold::eye_align_lenses lenses_for(const reference::stereo_rig &rig)
{
	using enum lensfold::setting_id;
	const double d = reference::stereo_circle_diameter(rig);
	/* Under swapped lenses a centre is that of its lens's circle half a frame off: the same
	 * values as without. Whatever is not listed reads as 0, its default. */
	const std::pair<lensfold::setting_id, double> numbers[] = {
		{left_center_x, 0.25},  {left_center_y, 0.5},  {left_diameter, d},  {left_fov, rig.fov_degrees},
		{right_center_x, 0.75}, {right_center_y, 0.5}, {right_diameter, d}, {right_fov, rig.fov_degrees},
	};
	auto is = [](const char *key, lensfold::setting_id id) {
		return strcmp(key, lensfold::setting_key(id)) == 0;
	};
	lensfold::eye_align_share share;
	return lensfold::lenses_from_settings(
		[&](const char *key) {
			for (const auto &[id, value] : numbers)
				if (is(key, id))
					return value;
			return 0.0;
		},
		[&](const char *key) { return is(key, projection) ? projection_key(rig.proj) : ""; },
		[&](const char *key) { return is(key, lenses_swapped) && rig.lenses_swapped; }, share);
}

lensfold::eye_alignment align(const reference::picture &p, const lensfold::eye_align_lenses &lenses,
			      lensfold::eye_align_share share)
{
	const lensfold::eye_align_picture picture = {p.rgba.data(), uint32_t(p.width), uint32_t(p.height),
						     uint32_t(p.width) * 4, 4};
	return lensfold::align_eyes(picture, lenses, share);
}

} // namespace stereo_fixtures
