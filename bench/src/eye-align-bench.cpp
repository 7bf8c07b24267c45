/* The eye alignment's accuracy and time: stereo pictures of the reference model's scene with
 * depth, the right lens turned by a known amount, with vignetting, noise and JPEG at quality 90,
 * measured by the alignment library as the plug-in and the converter run it. Prints one table
 * row per case: the true turn, the turn found, the disparity before and after, the pairs used
 * and the time of the measurement alone (drawing and JPEG excluded), the best of a few runs.
 *
 * Usage: lensfold-eye-align-bench [RUNS] [--all-cores]
 * The measurement runs on one core (OpenCV's own threads off) unless --all-cores is given. */

#include "eye-align.h"
#include "stereo-scene.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

reference::picture through_jpeg(const reference::picture &p)
{
	const cv::Mat rgba(p.height, p.width, CV_8UC4, const_cast<uint8_t *>(p.rgba.data()));
	cv::Mat bgr;
	cv::cvtColor(rgba, bgr, cv::COLOR_RGBA2BGR);
	std::vector<uint8_t> bytes;
	cv::imencode(".jpg", bgr, bytes, {cv::IMWRITE_JPEG_QUALITY, 90});
	reference::picture out = p;
	cv::Mat back(p.height, p.width, CV_8UC4, out.rgba.data());
	cv::cvtColor(cv::imdecode(bytes, cv::IMREAD_COLOR), back, cv::COLOR_BGR2RGBA);
	return out;
}

struct bench_case {
	const char *name;
	int width, height;
	reference::projection proj;
	double fov;
	reference::lens_turn turn;
};

const char *projection_name(reference::projection p)
{
	return p == reference::projection::equisolid ? "equisolid" : "equidistant";
}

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
		reference::stereo_rig rig;
		rig.width = c.width;
		rig.height = c.height;
		rig.proj = c.proj;
		rig.fov_degrees = c.fov;
		rig.right_turn = c.turn;
		const reference::picture p = through_jpeg(reference::stereo_fisheye(rig));
		const double d = reference::stereo_circle_diameter(rig);
		lensfold::eye_align_lenses lenses{};
		lenses.left = {0.25, 0.5, d, c.fov, 0, 0, 0};
		lenses.right = {0.75, 0.5, d, c.fov, 0, 0, 0};
		lenses.projection = int32_t(c.proj);
		const lensfold::eye_align_picture picture = {p.rgba.data(), uint32_t(p.width), uint32_t(p.height),
							     uint32_t(p.width) * 4, 4};
		lensfold::eye_alignment a{};
		double best_ms = 1e30;
		for (int r = 0; r < runs; r++) {
			const auto start = std::chrono::steady_clock::now();
			a = lensfold::align_eyes(picture, lenses, lensfold::eye_align_share::split);
			const auto end = std::chrono::steady_clock::now();
			best_ms = std::min(best_ms, std::chrono::duration<double, std::milli>(end - start).count());
		}
		if (!a.found) {
			printf("| %s %dx%d %s %.0f | refused: %s |\n", c.name, c.width, c.height,
			       projection_name(c.proj), c.fov, a.reason.c_str());
			continue;
		}
		printf("| %s %dx%d %s %.0f | %.2f, %.2f, %.2f | %.3f, %.3f, %.3f | %.2f / %.2f | %.3f / %.3f | %d / %d | "
		       "%.0f |\n",
		       c.name, c.width, c.height, projection_name(c.proj), c.fov, c.turn.yaw, c.turn.pitch, c.turn.roll,
		       a.relative.yaw_degrees, a.relative.pitch_degrees, a.relative.roll_degrees, a.before.median_px,
		       a.before.p90_px, a.after.median_px, a.after.p90_px, a.matches, a.candidates, best_ms);
		fflush(stdout);
	}
	return 0;
}
