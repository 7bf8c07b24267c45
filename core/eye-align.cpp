/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Eye alignment: pairs of points between the lens pictures by pyramidal Lucas-Kanade tracking,
 * and the turn that puts every pair back into its epipolar plane.
 *
 * Why tracking rather than descriptor matching: both lens pictures are one lens design seen a
 * few centimetres apart, so a point's neighbourhood looks the same in both and the lens model
 * predicts, from the current settings, where a left point lies in the right picture to within
 * the misalignment and the parallax (tens of pixels). Lucas-Kanade refines that guess to a few
 * hundredths of a pixel, where descriptor keypoints (ORB, AKAZE, SIFT) carry the quantisation
 * of their scale space, and it costs a fraction of their time on a UHD frame. A track that does
 * not come back to its start when run from right to left is dropped: that removes the pairs on
 * occlusion edges and in repeated patterns. */

#include "eye-align.h"
#include "lens-circles.h"
#include "lens-geometry.h"
#include "settings-table.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

namespace lensfold {

namespace {

using namespace geometry;

/* Points to look for, and how many pairs the fit needs at the least: three unknowns, but fewer
 * than this many pairs means a picture that has no stereo pair in it. */
constexpr int max_corners = 2500;
constexpr int min_corners = 50;
constexpr int min_pairs = 30;
/* Of the points that tracked both ways, at least this share must fit one turn. */
constexpr double min_inlier_share = 0.3;
/* Only the inner part of each circle: the rim of the black surround is fixed to the lens, not to
 * the scene, and a pair on it would vote for no turn at all. */
constexpr double max_rho = 0.9;
/* A track that returns farther than this from where it started (working pixels) is dropped. */
constexpr double max_round_trip_px = 0.5;
/* Lucas-Kanade window and pyramid levels above the picture: 21 px windows over 4 levels follow
 * guesses off by tens of pixels, lenses up to about 10 degrees apart in one run (measured in
 * bench/report/EYE-ALIGN.md). */
constexpr int track_window = 21;
constexpr int track_levels = 3;
/* Frames taller than this are halved first: the angular precision needed stays far above what a
 * halved UHD frame gives, at a quarter of the time. */
constexpr uint32_t max_working_height = 1200;
/* Directions within this of the baseline (sine of the angle to the x axis) are dropped: every
 * epipolar plane passes through the baseline, so there the vertical disparity is undefined. */
constexpr double min_baseline_sine = 0.3;

bool usable(const lens_model &m, double x, double y, double rho, double margin, double height)
{
	return rho <= max_rho && x >= m.half_lo + margin && x <= m.half_hi - margin && y >= margin &&
	       y <= height - margin;
}

/* The pairs found in the frames of one camera: the viewing direction in each lens's own frame
 * (before its orientation settings), x right, y up, z along its axis. */
struct eye_match_set {
	std::vector<double> left, right; /* x, y, z per pair */
	uint32_t frame_height = 0;       /* of the first frame: an eye pixel is 180 degrees / height */
	int32_t candidates = 0;          /* points looked for in the right lens picture */
	int32_t frames = 0;
};

eye_alignment refusal(eye_align_refusal why, std::string reason, int32_t candidates)
{
	eye_alignment a{};
	a.found = false;
	a.refused = why;
	a.reason = std::move(reason);
	a.candidates = candidates;
	return a;
}

/* Finds the pairs of one frame and adds them to set. Returns none, or why the frame cannot be
 * measured, with the reason; a picture without detail adds nothing. */
eye_align_refusal collect_eye_matches(const eye_align_picture &picture, const eye_align_lenses &lenses,
				      eye_match_set &set, std::string &reason)
{
	/* As circle detection: below this no lens picture leaves room for the tracking window. */
	if (!picture.pixels || picture.width < min_measured_width || picture.height < min_measured_height ||
	    (picture.channels != 4 && picture.channels != 1) ||
	    picture.stride_bytes < uint64_t(picture.width) * picture.channels) {
		reason = "no picture, or smaller than 64 x 32 pixels";
		return eye_align_refusal::picture;
	}
	lens_model left{}, right{};
	if (!make_lens(lenses.left, lenses, picture.width, picture.height, left) ||
	    !make_lens(lenses.right, lenses, picture.width, picture.height, right)) {
		reason = "the lens settings describe no lens picture (circle, field of view or projection)";
		return eye_align_refusal::settings;
	}
	if (left.half_lo == right.half_lo) {
		reason = "both lens circles lie in the same half of the frame";
		return eye_align_refusal::settings;
	}

	const int type = picture.channels == 4 ? CV_8UC4 : CV_8UC1;
	const cv::Mat source(int(picture.height), int(picture.width), type, const_cast<uint8_t *>(picture.pixels),
			     picture.stride_bytes);
	cv::Mat grey;
	if (picture.channels == 4)
		cv::cvtColor(source, grey, cv::COLOR_RGBA2GRAY);
	else
		grey = source;
	double scale = 1.0; /* working pixels per frame pixel */
	if (picture.height > max_working_height) {
		cv::Mat half;
		cv::resize(grey, half, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
		grey = half;
		scale = 0.5;
	}

	/* Where the left lens's points may lie: inside its circle, in its half, a window away from
	 * the frame's and the half's edges. */
	const double margin = track_window;
	cv::Mat mask = cv::Mat::zeros(grey.size(), CV_8UC1);
	cv::circle(mask, cv::Point(int(left.cx * scale), int(left.cy * scale)), int(max_rho * left.radius * scale),
		   cv::Scalar(255), cv::FILLED);
	/* Clamped to the picture: a half narrower than two margins leaves no point at all. */
	const int lo = std::clamp(int(left.half_lo * scale + margin), 0, mask.cols);
	const int hi = std::clamp(int(left.half_hi * scale - margin), lo, mask.cols);
	mask(cv::Rect(0, 0, lo, mask.rows)) = 0;
	mask(cv::Rect(hi, 0, mask.cols - hi, mask.rows)) = 0;

	std::vector<cv::Point2f> corners;
	const double spacing = std::max(4.0, grey.rows / 80.0);
	cv::goodFeaturesToTrack(grey, corners, max_corners, 0.01, spacing, mask, 5);

	/* Each point's guess in the right picture: the same eye direction through the right lens. */
	std::vector<cv::Point2f> from, to;
	std::vector<vec3> from_dir;
	const double frame_margin = margin / scale;
	for (const cv::Point2f &c : corners) {
		const double x = c.x / scale, y = c.y / scale;
		double rho = 0;
		const vec3 l = lens_direction(left, x, y, rho);
		if (!usable(left, x, y, rho, frame_margin, picture.height))
			continue;
		double rx = 0, ry = 0, rrho = 0;
		lens_point(right, mul(right.turn, mul_transposed(left.turn, l)), rx, ry, rrho);
		if (!usable(right, rx, ry, rrho, frame_margin, picture.height))
			continue;
		from.emplace_back(c);
		to.emplace_back(float(rx * scale), float(ry * scale));
		from_dir.push_back(l);
	}
	set.candidates += int32_t(corners.size());
	set.frames++;
	if (!set.frame_height)
		set.frame_height = picture.height;
	if (from.empty())
		return eye_align_refusal::none;

	std::vector<cv::Mat> pyramid;
	const cv::Size window(track_window, track_window);
	cv::buildOpticalFlowPyramid(grey, pyramid, window, track_levels);
	const cv::TermCriteria until(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 30, 0.01);
	std::vector<uint8_t> forth, back;
	std::vector<float> error;
	cv::calcOpticalFlowPyrLK(pyramid, pyramid, from, to, forth, error, window, track_levels, until,
				 cv::OPTFLOW_USE_INITIAL_FLOW);
	std::vector<cv::Point2f> returned = from;
	cv::calcOpticalFlowPyrLK(pyramid, pyramid, to, returned, back, error, window, track_levels, until,
				 cv::OPTFLOW_USE_INITIAL_FLOW);

	for (size_t i = 0; i < from.size(); i++) {
		if (!forth[i] || !back[i] || cv::norm(returned[i] - from[i]) > max_round_trip_px)
			continue;
		const double x = to[i].x / scale, y = to[i].y / scale;
		double rho = 0;
		const vec3 r = lens_direction(right, x, y, rho);
		if (!usable(right, x, y, rho, frame_margin, picture.height))
			continue;
		const vec3 &l = from_dir[i];
		set.left.insert(set.left.end(), {l.x, l.y, l.z});
		set.right.insert(set.right.end(), {r.x, r.y, r.z});
	}
	return eye_align_refusal::none;
}

/* The pairs as eye directions under the current settings. */
struct pair_set {
	std::vector<vec3> left, right;
};

/* How a turn w (radians, as a rotation vector of the eyes' frame) moves the two eyes. */
struct shares {
	double left, right;
};

shares share_of(eye_align_share share)
{
	return share == eye_align_share::split ? shares{-0.5, 0.5} : shares{0.0, 1.0};
}

/* The vertical disparity of one pair, radians: how far the right direction lies out of the
 * plane through the baseline and the left one, -((l x r) . x) / sqrt(|l_yz| |r_yz|), which is
 * the difference of their angles about the baseline scaled to an angle on the sphere. */
double disparity(const vec3 &l, const vec3 &r)
{
	const double sl = std::hypot(l.y, l.z), sr = std::hypot(r.y, r.z);
	return -(l.y * r.z - l.z * r.y) / std::sqrt(sl * sr);
}

void residuals(const pair_set &p, const vec3 &w, shares s, const std::vector<size_t> &which, std::vector<double> &out)
{
	const mat3 cl = rotation_by({w.x * s.left, w.y * s.left, w.z * s.left});
	const mat3 cr = rotation_by({w.x * s.right, w.y * s.right, w.z * s.right});
	out.resize(which.size());
	for (size_t k = 0; k < which.size(); k++) {
		const size_t i = which[k];
		out[k] = disparity(mul(cl, p.left[i]), mul(cr, p.right[i]));
	}
}

/* One weighted Gauss-Newton step from w over the pairs which, with numeric derivatives. */
vec3 gauss_newton_step(const pair_set &p, const vec3 &w, shares s, const std::vector<size_t> &which,
		       const std::vector<double> &weights)
{
	std::vector<double> e0, ed[3];
	residuals(p, w, s, which, e0);
	constexpr double h = 1e-6;
	for (int a = 0; a < 3; a++) {
		vec3 v = w;
		(a == 0 ? v.x : a == 1 ? v.y : v.z) += h;
		residuals(p, v, s, which, ed[a]);
	}
	double ata[3][3] = {}, atb[3] = {};
	for (size_t k = 0; k < which.size(); k++) {
		const double wt = weights.empty() ? 1.0 : weights[k];
		if (wt <= 0)
			continue;
		const double j[3] = {(ed[0][k] - e0[k]) / h, (ed[1][k] - e0[k]) / h, (ed[2][k] - e0[k]) / h};
		for (int a = 0; a < 3; a++) {
			for (int b = 0; b < 3; b++)
				ata[a][b] += wt * j[a] * j[b];
			atb[a] -= wt * j[a] * e0[k];
		}
	}
	const cv::Matx33d A(ata[0][0], ata[0][1], ata[0][2], ata[1][0], ata[1][1], ata[1][2], ata[2][0], ata[2][1],
			    ata[2][2]);
	cv::Vec3d dx;
	if (!cv::solve(A, cv::Vec3d(atb[0], atb[1], atb[2]), dx, cv::DECOMP_SVD))
		return w;
	return {w.x + dx[0], w.y + dx[1], w.z + dx[2]};
}

double quantile(std::vector<double> v, double q)
{
	if (v.empty())
		return 0;
	const size_t k = std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5));
	std::nth_element(v.begin(), v.begin() + long(k), v.end());
	return v[k];
}

eye_disparity stats_px(const std::vector<double> &e, double px_per_radian)
{
	std::vector<double> a(e.size());
	for (size_t i = 0; i < e.size(); i++)
		a[i] = std::fabs(e[i]) * px_per_radian;
	return {quantile(a, 0.5), quantile(a, 0.9)};
}

/* Solves for the turn that leaves only horizontal parallax, robust to wrong pairs. */
/* The pairs in the eyes' frames (undoing each lens's turn), but those near the baseline. */
pair_set pairs_in_eye_frames(const eye_match_set &set, const mat3 &left_turn, const mat3 &right_turn)
{
	pair_set p;
	const size_t n = set.left.size() / 3;
	for (size_t i = 0; i < n; i++) {
		const vec3 l = mul_transposed(left_turn, {set.left[3 * i], set.left[3 * i + 1], set.left[3 * i + 2]});
		const vec3 r =
			mul_transposed(right_turn, {set.right[3 * i], set.right[3 * i + 1], set.right[3 * i + 2]});
		if (std::hypot(l.y, l.z) < min_baseline_sine || std::hypot(r.y, r.z) < min_baseline_sine)
			continue;
		p.left.push_back(l);
		p.right.push_back(r);
	}
	return p;
}

eye_alignment too_few_pairs(const eye_match_set &set, size_t fitting)
{
	char text[400];
	snprintf(text, sizeof(text),
		 "only %zu of %d points of the left lens picture were found in the right one (at least %d "
		 "needed): the picture does not look like two lenses side by side (a 2D picture, or circle "
		 "settings that do not fit it)",
		 fitting, set.candidates, min_pairs);
	return refusal(eye_align_refusal::picture, text, set.candidates);
}

/* Consensus first: turns through three pairs each, the one most pairs agree with within
 * inlier_radians; the pairs are drawn by a fixed sequence, so a frame gives one answer. */
vec3 consensus_turn(const pair_set &p, const shares &s, const std::vector<size_t> &all, double inlier_radians)
{
	cv::RNG rng(0x6c656e73);
	vec3 best{0, 0, 0};
	size_t best_count = 0;
	std::vector<double> e;
	for (int round = 0; round < 200; round++) {
		std::vector<size_t> three = {size_t(rng.uniform(0, int(all.size()))),
					     size_t(rng.uniform(0, int(all.size()))),
					     size_t(rng.uniform(0, int(all.size())))};
		vec3 w{0, 0, 0};
		for (int k = 0; k < 3; k++)
			w = gauss_newton_step(p, w, s, three, {});
		residuals(p, w, s, all, e);
		const size_t count = size_t(
			std::count_if(e.begin(), e.end(), [&](double v) { return std::fabs(v) < inlier_radians; }));
		if (count > best_count) {
			best_count = count;
			best = w;
		}
	}
	return best;
}

/* Then all pairs from there, weighted by Tukey's biweight at 4.685 robust standard deviations
 * (from the median absolute residual), never narrower than 0.05 eye pixels; sigma is the last
 * one's. */
vec3 robust_turn(const pair_set &p, const shares &s, const std::vector<size_t> &all, vec3 w, double px_per_radian,
		 double inlier_radians, double &sigma)
{
	std::vector<double> weights(all.size());
	std::vector<double> e;
	for (int iteration = 0; iteration < 12; iteration++) {
		residuals(p, w, s, all, e);
		std::vector<double> a(e.size());
		for (size_t i = 0; i < e.size(); i++)
			a[i] = std::fabs(e[i]);
		sigma = std::max(1.4826 * quantile(a, 0.5), 0.05 / px_per_radian);
		if (iteration == 0)
			sigma = std::max(sigma, inlier_radians / 3);
		const double c = 4.685 * sigma;
		for (size_t i = 0; i < e.size(); i++) {
			const double u = e[i] / c;
			weights[i] = std::fabs(u) < 1 ? (1 - u * u) * (1 - u * u) : 0;
		}
		w = gauss_newton_step(p, w, s, all, weights);
	}
	return w;
}

/* The lenses' orientations once turned by w, and the right's against the left's; a refusal when
 * one goes past the settings' range. An eye direction d becomes C d: the lens's orientation R
 * becomes R C^T. */
bool turn_lenses(eye_alignment &a, const mat3 &left_turn, const mat3 &right_turn, const vec3 &w, const shares &s)
{
	const mat3 cl = rotation_by({w.x * s.left, w.y * s.left, w.z * s.left});
	const mat3 cr = rotation_by({w.x * s.right, w.y * s.right, w.z * s.right});
	const mat3 new_left = mul(left_turn, transposed(cl));
	const mat3 new_right = mul(right_turn, transposed(cr));
	a.left = angles_of(new_left);
	a.right = angles_of(new_right);
	a.relative = angles_of(mul(new_right, transposed(new_left)));
	const eye_turn *turns[] = {&a.left, &a.right};
	for (const eye_turn *t : turns) {
		if (std::fabs(t->yaw_degrees) > 30 || std::fabs(t->pitch_degrees) > 30 ||
		    std::fabs(t->roll_degrees) > 30)
			return false;
	}
	return true;
}

eye_alignment solve_eye_alignment(const eye_match_set &set, const eye_align_lenses &lenses, eye_align_share share)
{
	if (set.candidates < min_corners)
		return refusal(eye_align_refusal::picture,
			       "the left lens picture has too little detail to follow (a blank wall, a lens cap, or a "
			       "flat or dark picture)",
			       set.candidates);

	const mat3 left_turn = orientation(turn_of(lenses.left));
	const mat3 right_turn = orientation(turn_of(lenses.right));
	const pair_set p = pairs_in_eye_frames(set, left_turn, right_turn);
	const double px_per_radian = double(set.frame_height) / pi;
	const shares s = share_of(share);
	if (p.left.size() < size_t(min_pairs))
		return too_few_pairs(set, p.left.size());

	std::vector<size_t> all(p.left.size());
	for (size_t i = 0; i < all.size(); i++)
		all[i] = i;
	/* Agreeing within 1.5 eye pixels. */
	const double inlier_radians = 1.5 / px_per_radian;
	double sigma = 0;
	const vec3 w =
		robust_turn(p, s, all, consensus_turn(p, s, all, inlier_radians), px_per_radian, inlier_radians, sigma);

	std::vector<double> e;
	residuals(p, w, s, all, e);
	std::vector<size_t> used;
	const double keep = std::max(3 * sigma, 0.3 / px_per_radian);
	for (size_t i = 0; i < e.size(); i++)
		if (std::fabs(e[i]) < keep)
			used.push_back(i);
	if (used.size() < size_t(min_pairs) || double(used.size()) < min_inlier_share * double(all.size()))
		return too_few_pairs(set, used.size());

	eye_alignment a{};
	a.found = true;
	a.matches = int32_t(used.size());
	a.candidates = set.candidates;
	a.frames = set.frames;
	std::vector<double> before, after;
	residuals(p, {0, 0, 0}, s, used, before);
	residuals(p, w, s, used, after);
	a.before = stats_px(before, px_per_radian);
	a.after = stats_px(after, px_per_radian);
	if (!turn_lenses(a, left_turn, right_turn, w, s))
		return refusal(eye_align_refusal::settings,
			       "the turn found takes a lens beyond 30 degrees: the circle settings do not fit "
			       "the picture",
			       set.candidates);
	return a;
}

} // namespace

eye_alignment align_eyes(const eye_align_frames &frames, const eye_align_lenses &lenses, eye_align_share share) noexcept
{
	try {
		if (const char *why = eye_alignment_unavailable(lenses.layout))
			return refusal(eye_align_refusal::settings, why, 0);
		eye_match_set set;
		eye_align_picture picture{};
		while (frames(picture)) {
			std::string reason;
			if (const eye_align_refusal why = collect_eye_matches(picture, lenses, set, reason);
			    why != eye_align_refusal::none)
				return refusal(why, reason, set.candidates);
		}
		if (set.frames == 0)
			return refusal(eye_align_refusal::picture, "no frame to measure", 0);
		return solve_eye_alignment(set, lenses, share);
	} catch (const cv::Exception &e) {
		/* what() is OpenCV's multi-line report; its message and function say it in one line. */
		return refusal(eye_align_refusal::failure,
			       "OpenCV failed in " + e.func + ": " + (e.err.empty() ? std::string(e.what()) : e.err),
			       0);
	} catch (const std::exception &e) {
		return refusal(eye_align_refusal::failure, std::string("the measurement failed: ") + e.what(), 0);
	} catch (...) {
		return refusal(eye_align_refusal::failure, "the measurement failed", 0);
	}
}

eye_alignment align_eyes(const eye_align_picture &picture, const eye_align_lenses &lenses,
			 eye_align_share share) noexcept
{
	bool given = false;
	return align_eyes(
		[&](eye_align_picture &next) {
			if (given)
				return false;
			next = picture;
			given = true;
			return true;
		},
		lenses, share);
}

} // namespace lensfold
