/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Camera motion: the rotation between a key frame and each frame, from points tracked in both
 * lens pictures. Every point is a direction of the camera through its lens's model and
 * orientation settings, so both lenses vote for one rotation of the eyes' frame; points on
 * moving things and on near things whose parallax differs are left out by the robust fit. */

#include "camera-motion.h"
#include "lens-geometry.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include <algorithm>
#include <cmath>
#include <exception>
#include <vector>

namespace lensfold {

using namespace geometry;

namespace {

/* Corners looked for per lens at a key frame, and the fewest pairs a rotation is taken from. */
constexpr int corners_per_lens = 600;
constexpr int min_points = 24;
/* A new key frame once fewer than this share of the key frame's points still fit, or fewer than
 * this many: the fewer the points, the less precise the rotation. */
constexpr double renew_share = 0.5;
constexpr int renew_points = 120;
/* Only the inner part of each circle: the rim is fixed to the lens, not the scene. */
constexpr double max_rho = 0.92;
/* Lucas-Kanade's window, working pixels: 15 rather than 21 takes half the work a point, and on
 * the synthetic walks measures as close to the truth or closer (the largest error a frame of a
 * 768 x 384 walk 0.035 degrees rather than 0.041, a minute's drift 0.22 rather than 0.30), a
 * smaller window straddling fewer edges between near and far things. */
constexpr int track_window = 15;
constexpr int track_levels = 3;
/* A track that returns farther than this from where it started (working pixels) is dropped. */
constexpr double max_round_trip_px = 0.5;
/* A pair fits the consensus rotation within this many working pixels. */
constexpr double inlier_px = 2.0;
constexpr int consensus_rounds = 100;

struct tracked_point {
	cv::Point2f key;       /* where it is in the key frame */
	cv::Point2f predicted; /* where it was last seen: the guess for the next frame */
	vec3 key_direction;    /* the camera's direction of it in the key frame */
	int lens;
};

/* c = m k for directions k of the key frame and c of this frame, weighted; Kabsch's solution. */
mat3 fit_rotation(const std::vector<vec3> &k, const std::vector<vec3> &c, const std::vector<double> &w)
{
	cv::Matx33d h = cv::Matx33d::zeros();
	for (size_t i = 0; i < k.size(); i++) {
		if (w[i] <= 0)
			continue;
		const double a[3] = {k[i].x, k[i].y, k[i].z}, b[3] = {c[i].x, c[i].y, c[i].z};
		for (int r = 0; r < 3; r++)
			for (int s = 0; s < 3; s++)
				h(r, s) += w[i] * a[r] * b[s];
	}
	cv::Mat u, s, vt;
	cv::SVD::compute(cv::Mat(h), s, u, vt);
	const cv::Matx33d U(u), Vt(vt);
	cv::Matx33d m = Vt.t() * U.t();
	if (cv::determinant(m) < 0) {
		cv::Matx33d v = Vt.t();
		for (int r = 0; r < 3; r++)
			v(r, 2) = -v(r, 2);
		m = v * U.t();
	}
	mat3 out{};
	for (int r = 0; r < 3; r++)
		for (int s2 = 0; s2 < 3; s2++)
			out[r][s2] = m(r, s2);
	return out;
}

double angle_between(const vec3 &a, const vec3 &b)
{
	const double cx = a.y * b.z - a.z * b.y, cy = a.z * b.x - a.x * b.z, cz = a.x * b.y - a.y * b.x;
	return std::atan2(std::sqrt(cx * cx + cy * cy + cz * cz), a.x * b.x + a.y * b.y + a.z * b.z);
}

quat quat_of(const mat3 &m)
{
	const double f[9] = {m[0][0], m[0][1], m[0][2], m[1][0], m[1][1], m[1][2], m[2][0], m[2][1], m[2][2]};
	return quat_of_matrix(f);
}

mat3 matrix_of(const quat &q)
{
	double f[9];
	quat_matrix(q, f);
	return {{{f[0], f[1], f[2]}, {f[3], f[4], f[5]}, {f[6], f[7], f[8]}}};
}

} // namespace

struct camera_tracker {
	lens_model lenses[2];
	uint32_t width = 0, height = 0;
	double radians_per_px = 0;
	cv::Mat mask[2];
	bool have_key = false;
	std::vector<cv::Mat> key_pyramid;
	std::vector<tracked_point> points;
	size_t key_count = 0;
	quat key_orientation, last;
	cv::RNG rng{0x63616d6d};
};

namespace {

bool usable(const camera_tracker &t, int lens, const cv::Point2f &p, double &rho, vec3 &direction)
{
	const lens_model &m = t.lenses[lens];
	/* OpenCV puts pixel i's centre at i, the lens model at i + 1/2. */
	const double x = p.x + 0.5, y = p.y + 0.5;
	const vec3 l = lens_direction(m, x, y, rho);
	const double margin = 2;
	if (rho > max_rho || x < m.half_lo + margin || x > m.half_hi - margin || y < margin || y > t.height - margin)
		return false;
	direction = mul_transposed(m.turn, l);
	return true;
}

void make_key(camera_tracker &t, const cv::Mat &grey, std::vector<cv::Mat> &pyramid, const quat &orientation)
{
	t.points.clear();
	for (int lens = 0; lens < 2; lens++) {
		std::vector<cv::Point2f> corners;
		cv::goodFeaturesToTrack(grey, corners, corners_per_lens, 0.01, std::max(4.0, t.height / 60.0),
					t.mask[lens], 5);
		for (const cv::Point2f &c : corners) {
			double rho = 0;
			vec3 d{};
			if (usable(t, lens, c, rho, d))
				t.points.push_back({c, c, d, lens});
		}
	}
	t.key_count = t.points.size();
	t.key_pyramid.swap(pyramid);
	t.key_orientation = orientation;
	t.have_key = true;
}

bool track(camera_tracker &t, const cv::Mat &grey, motion_step &step)
{
	std::vector<cv::Mat> pyramid;
	const cv::Size window(track_window, track_window);
	cv::buildOpticalFlowPyramid(grey, pyramid, window, track_levels);
	if (!t.have_key) {
		make_key(t, grey, pyramid, quat{});
		step.orientation = t.last = quat{};
		step.key = true;
		return true;
	}

	std::vector<cv::Point2f> from, to, back;
	for (const tracked_point &p : t.points) {
		from.push_back(p.key);
		to.push_back(p.predicted);
	}
	std::vector<uint8_t> forth_ok, back_ok;
	std::vector<float> error;
	const cv::TermCriteria until(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 30, 0.01);
	if (!from.empty()) {
		cv::calcOpticalFlowPyrLK(t.key_pyramid, pyramid, from, to, forth_ok, error, window, track_levels, until,
					 cv::OPTFLOW_USE_INITIAL_FLOW);
		back = from;
		cv::calcOpticalFlowPyrLK(pyramid, t.key_pyramid, to, back, back_ok, error, window, track_levels, until,
					 cv::OPTFLOW_USE_INITIAL_FLOW);
	}

	std::vector<size_t> index;
	std::vector<vec3> k, c;
	for (size_t i = 0; i < from.size(); i++) {
		if (!forth_ok[i] || !back_ok[i] || cv::norm(back[i] - from[i]) > max_round_trip_px)
			continue;
		double rho = 0;
		vec3 d{};
		if (!usable(t, t.points[i].lens, to[i], rho, d))
			continue;
		index.push_back(i);
		k.push_back(t.points[i].key_direction);
		c.push_back(d);
	}

	/* Consensus over pairs of points, then Tukey's biweight over all of them. */
	const double inlier = inlier_px * t.radians_per_px;
	std::vector<double> w(k.size(), 0.0), two(k.size(), 0.0);
	mat3 best{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
	size_t best_count = 0;
	if (k.size() >= size_t(min_points)) {
		for (int round = 0; round < consensus_rounds; round++) {
			const int a = t.rng.uniform(0, int(k.size())), b = t.rng.uniform(0, int(k.size()));
			if (a == b || angle_between(k[size_t(a)], k[size_t(b)]) < 0.2)
				continue;
			std::fill(two.begin(), two.end(), 0.0);
			two[size_t(a)] = two[size_t(b)] = 1;
			const mat3 m = fit_rotation(k, c, two);
			size_t count = 0;
			for (size_t i = 0; i < k.size(); i++)
				count += angle_between(mul(m, k[i]), c[i]) < inlier;
			if (count > best_count) {
				best_count = count;
				best = m;
			}
		}
	}
	mat3 m = best;
	size_t inliers = 0;
	for (int iteration = 0; iteration < 6 && best_count >= size_t(min_points); iteration++) {
		std::vector<double> e(k.size());
		for (size_t i = 0; i < k.size(); i++)
			e[i] = angle_between(mul(m, k[i]), c[i]);
		std::vector<double> sorted = e;
		std::nth_element(sorted.begin(), sorted.begin() + long(sorted.size() / 2), sorted.end());
		const double sigma = std::max(1.4826 * sorted[sorted.size() / 2], 0.05 * t.radians_per_px);
		const double cut = std::min(4.685 * sigma, inlier);
		inliers = 0;
		for (size_t i = 0; i < k.size(); i++) {
			const double u = e[i] / cut;
			w[i] = std::fabs(u) < 1 ? (1 - u * u) * (1 - u * u) : 0;
			inliers += w[i] > 0;
		}
		m = fit_rotation(k, c, w);
	}

	if (inliers < size_t(min_points)) {
		/* Nothing to follow (a cut, a covered lens, a blank picture): start over from here. */
		step.orientation = t.last;
		step.lost = true;
		step.key = true;
		make_key(t, grey, pyramid, t.last);
		return true;
	}
	/* m = O_i^T O_key, so O_i = O_key m^T. */
	step.orientation = quat_of(mul(matrix_of(t.key_orientation), transposed(m)));
	step.points = int32_t(inliers);
	t.last = step.orientation;

	std::vector<tracked_point> kept;
	for (size_t j = 0; j < index.size(); j++) {
		if (w[j] <= 0)
			continue;
		tracked_point p = t.points[index[j]];
		p.predicted = to[index[j]];
		kept.push_back(p);
	}
	t.points.swap(kept);
	if (double(t.points.size()) < renew_share * double(t.key_count) || t.points.size() < size_t(renew_points)) {
		make_key(t, grey, pyramid, step.orientation);
		step.key = true;
	}
	return true;
}

} // namespace

camera_tracker *camera_tracker_create(const eye_align_lenses &lenses, uint32_t width, uint32_t height,
				      std::string &error)
{
	try {
		camera_tracker *t = new camera_tracker;
		t->width = width;
		t->height = height;
		if (!make_lens(lenses.left, lenses, width, height, t->lenses[0]) ||
		    !make_lens(lenses.right, lenses, width, height, t->lenses[1])) {
			delete t;
			error = "the lens settings describe no lens picture (circle, field of view or projection)";
			return nullptr;
		}
		if (t->lenses[0].half_lo == t->lenses[1].half_lo) {
			delete t;
			error = "both lens circles lie in the same half of the frame";
			return nullptr;
		}
		t->radians_per_px = t->lenses[0].half_fov / t->lenses[0].radius;
		for (int lens = 0; lens < 2; lens++) {
			const lens_model &m = t->lenses[lens];
			t->mask[lens] = cv::Mat::zeros(int(height), int(width), CV_8UC1);
			cv::circle(t->mask[lens], cv::Point(int(m.cx), int(m.cy)), int(max_rho * m.radius),
				   cv::Scalar(255), cv::FILLED);
			const int lo = int(m.half_lo) + track_window, hi = int(m.half_hi) - track_window;
			cv::Mat &mask = t->mask[lens];
			mask(cv::Rect(0, 0, std::clamp(lo, 0, mask.cols), mask.rows)) = 0;
			if (hi < mask.cols)
				mask(cv::Rect(std::max(hi, 0), 0, mask.cols - std::max(hi, 0), mask.rows)) = 0;
		}
		return t;
	} catch (const std::exception &e) {
		error = std::string("measuring the camera's motion failed: ") + e.what();
		return nullptr;
	}
}

bool camera_tracker_add(camera_tracker *t, const motion_picture &picture, motion_step &step, std::string &error)
{
	step = motion_step{};
	if (picture.width != t->width || picture.height != t->height) {
		error = "a frame of another size than the first";
		return false;
	}
	try {
		const cv::Mat grey(int(picture.height), int(picture.width), CV_8UC1,
				   const_cast<uint8_t *>(picture.pixels), picture.stride_bytes);
		return track(*t, grey, step);
	} catch (const std::exception &e) {
		error = std::string("measuring the camera's motion failed: ") + e.what();
		return false;
	}
}

void camera_tracker_destroy(camera_tracker *t)
{
	delete t;
}

} // namespace lensfold
