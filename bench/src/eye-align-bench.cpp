/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The eye alignment's accuracy and time: stereo pictures of the reference model's scene with
 * depth, the right lens turned by a known amount, with vignetting, noise and JPEG at quality 90,
 * measured by the alignment library as the plug-in and the converter run it. Prints one table
 * row per case: the true turn, the turn found, the disparity before and after, the pairs used
 * and the time of the measurement alone (drawing and JPEG excluded), the best of a few runs.
 *
 * Usage: lensfold-eye-align-bench [RUNS] [--all-cores]
 * The measurement runs on one core (OpenCV's own threads off) unless --all-cores is given. */

#include "stereo-fixtures.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct bench_case {
	const char *name;
	int width, height;
	reference::projection proj;
	double fov;
	reference::lens_turn turn;
};

} // namespace

int main(int argc, char **argv)
{
	int runs = 3;
	bool all_cores = false;
	for (int i = 1; i < argc; i++) {
		if (std::string(argv[i]) == "--all-cores")
			all_cores = true;
		else
			runs = std::max(1, atoi(argv[i]));
	}
	if (!all_cores)
		cv::setNumThreads(1);
	printf("OpenCV threads: %d, best of %d runs\n\n", cv::getNumThreads(), runs);
	using enum reference::projection;
	const reference::lens_turn usual{0.4, 1.5, -0.8};
	const bench_case cases[] = {
		{"2:1", 1280, 640, equidistant, 180, usual},
		{"16:9", 1280, 720, equidistant, 180, usual},
		{"2:1", 1280, 640, equisolid, 190, usual},
		{"16:9", 1280, 720, equisolid, 180, {-0.3, -0.9, 1.2}},
		{"2:1", 3840, 1920, equidistant, 180, usual},
		{"16:9", 3840, 2160, equidistant, 180, usual},
		{"16:9", 3840, 2160, equisolid, 180, {-0.3, -0.9, 1.2}},
	};
	printf("| case | true turn (yaw, pitch, roll) | recovered (yaw, pitch, roll) | disparity before median / p90 px | "
	       "after median / p90 px | pairs used / points | time ms |\n");
	printf("|---|---|---|---|---|---|---|\n");
	for (const bench_case &c : cases) {
		const reference::stereo_rig rig{c.width, c.height, c.proj, c.fov, c.turn};
		const reference::picture p = stereo_fixtures::through_jpeg(reference::stereo_fisheye(rig));
		const lensfold::eye_align_lenses lenses = stereo_fixtures::lenses_for(rig);
		lensfold::eye_alignment a{};
		double best_ms = 1e30;
		for (int r = 0; r < runs; r++) {
			const auto start = std::chrono::steady_clock::now();
			a = stereo_fixtures::align(p, lenses, lensfold::eye_align_share::split);
			const auto end = std::chrono::steady_clock::now();
			best_ms = std::min(best_ms, std::chrono::duration<double, std::milli>(end - start).count());
		}
		if (!a.found) {
			printf("| %s %dx%d %s %.0f | refused: %s |\n", c.name, c.width, c.height,
			       stereo_fixtures::projection_key(c.proj), c.fov, a.reason.c_str());
			continue;
		}
		printf("| %s %dx%d %s %.0f | %.2f, %.2f, %.2f | %.3f, %.3f, %.3f | %.2f / %.2f | %.3f / %.3f | %d / %d | "
		       "%.0f |\n",
		       c.name, c.width, c.height, stereo_fixtures::projection_key(c.proj), c.fov, c.turn.yaw,
		       c.turn.pitch, c.turn.roll, a.relative.yaw_degrees, a.relative.pitch_degrees,
		       a.relative.roll_degrees, a.before.median_px, a.before.p90_px, a.after.median_px, a.after.p90_px,
		       a.matches, a.candidates, best_ms);
		fflush(stdout);
	}
	return 0;
}
