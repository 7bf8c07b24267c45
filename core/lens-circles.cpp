/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Finds the two lens circles of a dual-fisheye picture from the rim between the dark surround and
 * each lens picture.
 *
 * Each half is scanned along every row and column from its outer ends inward; the first rise from
 * the surround into the picture is a boundary point, placed to a fraction of a pixel by integrating
 * the luma profile across the rise (for an anti-aliased edge, the sum of the pixels' coverage is the
 * distance to the edge). Scans that do not start on dark pixels are dropped, so where the frame or
 * the middle of the frame cuts a circle, its straight cut gives no points. A RANSAC circle through
 * three points rejects gross outliers (glow around a bright sky, dark content on the rim, noise);
 * a geometric least-squares fit with Tukey weights then settles each circle. */

#include "lens-circles.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <numbers>
#include <vector>

namespace {

struct frame_view {
	const uint8_t *rgba;
	uint32_t width, height;
	size_t stride;

	/* Rec. 709 luma, weights in 256ths. */
	float luma(uint32_t x, uint32_t y) const
	{
		const uint8_t *p = rgba + y * stride + size_t(x) * 4;
		return float(54 * p[0] + 183 * p[1] + 19 * p[2]) * (1.0f / 256.0f);
	}
};

struct levels {
	float dark;      /* luma of the darkest 2 % of the picture */
	float lit_share; /* share of the picture clearly brighter than that */
	float bright;    /* luma of the brightest 10 % of that share */
	float threshold; /* above it a pixel belongs to a lens picture */
	float min_step;  /* least rise from surround to picture that makes an edge */
};

/* 20 code values clear 8-bit noise of about +-8 on the surround. */
constexpr float least_rise = 20.0f;

/* From a sparse histogram. The surround may be a few per cent of the frame when the frame cuts the
 * circles, so the dark level is a low percentile; the circles may be small, so the bright level is
 * taken among the lit pixels only. */
levels measure_levels(const frame_view &f)
{
	std::array<uint32_t, 256> histogram{};
	const uint32_t step = std::max(1u, std::min(f.width, f.height) / 256);
	uint64_t count = 0;
	for (uint32_t y = step / 2; y < f.height; y += step)
		for (uint32_t x = step / 2; x < f.width; x += step) {
			histogram[std::min(255u, uint32_t(f.luma(x, y)))]++;
			count++;
		}
	auto percentile = [&](uint32_t from, uint64_t among, double fraction) {
		const auto target = uint64_t(fraction * double(among));
		uint64_t sum = 0;
		for (uint32_t i = from; i < 256; i++) {
			sum += histogram[i];
			if (sum > target)
				return float(i) + 0.5f;
		}
		return 255.5f;
	};
	levels l;
	l.dark = percentile(0, count, 0.02);
	const auto lit_from = uint32_t(std::min(256.0f, l.dark + least_rise));
	uint64_t lit = 0;
	for (uint32_t i = lit_from; i < 256; i++)
		lit += histogram[i];
	l.lit_share = float(double(lit) / double(count));
	l.bright = lit ? percentile(lit_from, lit, 0.90) : l.dark;
	/* The share of the range keeps a vignetted rim, at a third of the picture's brightness, above
	 * the threshold. */
	const float rise = std::max(least_rise, 0.12f * (l.bright - l.dark));
	l.threshold = l.dark + rise;
	l.min_step = 0.5f * rise;
	return l;
}

/* Pixels from a half's outer end inward: pixel k is at (x0 + k dx, y0 + k dy), averaged with the
 * parallel lines side_lo..side_hi pixels to the side (-1..1 where the frame has them). Averaging
 * neighbouring lines cuts the noise, and moves the edge no more than the rim's curvature does. */
struct scan_line {
	int32_t x0, y0, dx, dy, length, side_lo, side_hi;
};

constexpr int dark_run = 3;   /* dark pixels a scan must start with, else the frame cuts the circle there */
constexpr int level_run = 10; /* pixels past the window that give the surround's and the picture's levels */
constexpr int narrowest = 3;  /* half-width of the window for a sharp, anti-aliased rim */
constexpr int widest = 24;    /* and for a rim blurred over about 16 pixels */

struct rim_hit {
	double edge; /* from the scan's outer end, pixels; NaN: no rim on this scan */
	int half_width;
};

/* The rim on one scan. With half_width 0 the window starts narrow and doubles until the levels on
 * both sides of it are flat (the rim's blur is over); otherwise it has the given size. Either way
 * it is re-centred on the estimate before the last pass. */
rim_hit rim_along(const frame_view &f, const scan_line &s, const levels &lv, int fixed_half_width)
{
	const float lines = float(s.side_hi - s.side_lo + 1);
	const int32_t side_x = s.dy != 0, side_y = s.dx != 0;
	auto at = [&](int k) {
		float sum = 0.0f;
		for (int32_t side = s.side_lo; side <= s.side_hi; side++)
			sum += f.luma(uint32_t(s.x0 + k * s.dx + side * side_x),
				      uint32_t(s.y0 + k * s.dy + side * side_y));
		return sum / lines;
	};
	rim_hit hit{NAN, 0};
	if (s.length <= dark_run + 1)
		return hit;
	for (int k = 0; k < dark_run; k++)
		if (at(k) > lv.threshold)
			return hit;
	/* Two lit pixels in a row, so that a noise spike on the surround is not taken for the rim. */
	int centre = -1;
	float next = at(dark_run);
	for (int k = dark_run; k + 1 < s.length; k++) {
		const float here = next;
		next = at(k + 1);
		if (here > lv.threshold && next > lv.threshold) {
			centre = k;
			break;
		}
	}
	if (centre < 0)
		return hit;

	const bool adaptive = fixed_half_width == 0;
	int half_width = adaptive ? narrowest : fixed_half_width;
	for (int pass = 0;; pass++) {
		const int first = centre - half_width, last = centre + half_width;
		if (first < 1 || last + level_run >= s.length)
			return hit;

		double outside = 0, outside_sq = 0;
		int n = 0;
		for (int k = std::max(0, first - level_run); k < first; k++, n++) {
			const double v = at(k);
			outside += v;
			outside_sq += v * v;
		}
		outside /= n;
		const double outside_sd = std::sqrt(std::max(0.0, outside_sq / n - outside * outside));

		/* The picture's level as a line through the pixels past the window, extended into it:
		 * vignetting darkens the picture toward its rim, and a flat level would pull the edge in. */
		double sum_k = 0, sum_v = 0, sum_kk = 0, sum_kv = 0;
		for (int k = last + 1; k <= last + level_run; k++) {
			const double v = at(k);
			sum_k += k;
			sum_v += v;
			sum_kk += double(k) * k;
			sum_kv += k * v;
		}
		const double mean_k = sum_k / level_run, mean_v = sum_v / level_run;
		const double sxx = sum_kk - level_run * mean_k * mean_k;
		const double slope = (sum_kv - level_run * mean_k * mean_v) / sxx;
		auto inside = [&](int k) {
			return mean_v + slope * (k - mean_k) - outside;
		};
		const double step = inside(centre);
		if (step < lv.min_step || inside(first) < lv.min_step || inside(last) < lv.min_step)
			return hit;

		/* For an anti-aliased or symmetrically blurred edge, the coverage summed over the window
		 * is the window's length inside the picture. */
		double covered = 0;
		for (int k = first; k <= last; k++)
			covered += (at(k) - outside) / inside(k);
		hit = {double(last + 1) - covered, half_width};

		if (adaptive) {
			/* Flat: the picture's slope and the surround's rise into the window are below a small
			 * share of the step, or lost in the noise. */
			double square_error = 0;
			for (int k = last + 1; k <= last + level_run; k++) {
				const double e = at(k) - outside - inside(k);
				square_error += e * e;
			}
			const double slope_noise = std::sqrt(square_error / (level_run - 2) / sxx);
			const bool flat = std::fabs(slope) < 0.01 * step + 2 * slope_noise &&
					  at(first) - outside < 0.04 * step + 2 * outside_sd;
			if (flat || half_width >= widest)
				return hit;
			half_width *= 2;
		} else if (pass == 1) {
			return hit;
		}
		centre = int(std::floor(hit.edge));
	}
}

struct edge_point {
	double x, y;
	bool on_row; /* found along a row, so its x is the measured coordinate */
};

/* Calls visit on every every-th row and column scan of the half, from both ends. */
template<typename visitor>
void for_each_scan(const frame_view &f, uint32_t x_begin, uint32_t x_end, int32_t every, visitor &&visit)
{
	const auto b = int32_t(x_begin), e = int32_t(x_end), w = e - b, h = int32_t(f.height);
	for (int32_t y = 0; y < h; y += every) {
		const int32_t lo = y > 0 ? -1 : 0, hi = y + 1 < h ? 1 : 0;
		visit(scan_line{b, y, 1, 0, w, lo, hi});
		visit(scan_line{e - 1, y, -1, 0, w, lo, hi});
	}
	for (int32_t x = b; x < e; x += every) {
		const int32_t lo = x > b ? -1 : 0, hi = x + 1 < e ? 1 : 0;
		visit(scan_line{x, 0, 0, 1, h, lo, hi});
		visit(scan_line{x, h - 1, 0, -1, h, lo, hi});
	}
}

/* The rim point edge pixels in from the scan's outer end, in frame coordinates. */
edge_point point_on(const scan_line &s, double edge)
{
	if (s.dy == 0)
		return {s.x0 + (s.dx < 0) + s.dx * edge, s.y0 + 0.5, true};
	return {s.x0 + 0.5, s.y0 + (s.dy < 0) + s.dy * edge, false};
}

/* One window size for the whole half: the blur of a rim is the lens's, and a window sized per scan
 * by noisy levels would cut the blur unevenly. A sparse first pass finds the median size; twice that
 * keeps the tails of a blurred rim, which still pass for flat, out of the levels. */
void collect_rim_points(const frame_view &f, uint32_t x_begin, uint32_t x_end, const levels &lv,
			std::vector<edge_point> &out)
{
	std::array<int, 4> chosen{}; /* half-widths 3, 6, 12, 24 */
	int hits = 0;
	for_each_scan(f, x_begin, x_end, 8, [&](const scan_line &s) {
		const rim_hit hit = rim_along(f, s, lv, 0);
		if (std::isnan(hit.edge))
			return;
		chosen[size_t(std::countr_zero(unsigned(hit.half_width / narrowest)))]++;
		hits++;
	});
	if (hits == 0)
		return;
	int half_width = narrowest;
	for (int seen = 0, i = 0; i < 4; i++, half_width *= 2)
		if ((seen += chosen[size_t(i)]) * 2 >= hits)
			break;

	half_width = std::min(widest, 2 * half_width);
	for_each_scan(f, x_begin, x_end, 1, [&](const scan_line &s) {
		const rim_hit hit = rim_along(f, s, lv, half_width);
		if (!std::isnan(hit.edge))
			out.push_back(point_on(s, hit.edge));
	});
}

struct circle_px {
	double cx, cy, r;
};

bool circle_through(const edge_point &a, const edge_point &b, const edge_point &c, circle_px &out)
{
	const double bx = b.x - a.x, by = b.y - a.y, cx = c.x - a.x, cy = c.y - a.y;
	const double d = 2 * (bx * cy - by * cx);
	if (std::fabs(d) < 1e-6)
		return false;
	const double b2 = bx * bx + by * by, c2 = cx * cx + cy * cy;
	const double ux = (cy * b2 - by * c2) / d, uy = (bx * c2 - cx * b2) / d;
	out = {a.x + ux, a.y + uy, std::hypot(ux, uy)};
	return true;
}

double residual(const edge_point &p, const circle_px &c)
{
	return std::hypot(p.x - c.cx, p.y - c.cy) - c.r;
}

/* The circle most points lie within band_px of; a fixed seed keeps the result repeatable. */
bool ransac_circle(const std::vector<edge_point> &points, double min_r, double max_r, circle_px &best)
{
	constexpr int tries = 160;
	constexpr double band_px = 2.0;
	uint32_t state = 0x9E3779B9u;
	auto pick = [&]() {
		state ^= state << 13;
		state ^= state >> 17;
		state ^= state << 5;
		return points[state % points.size()];
	};
	size_t best_count = 0;
	for (int i = 0; i < tries; i++) {
		circle_px c;
		if (!circle_through(pick(), pick(), pick(), c) || c.r < min_r || c.r > max_r)
			continue;
		size_t count = 0;
		for (const edge_point &p : points)
			count += std::fabs(residual(p, c)) < band_px;
		if (count > best_count) {
			best_count = count;
			best = c;
		}
	}
	return best_count >= 3;
}

/* Solves the 3x3 system a x = b by Cramer's rule; false when singular. */
bool solve3(const double a[3][3], const double b[3], double x[3])
{
	auto det = [](const double m[3][3]) {
		return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
		       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
		       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
	};
	const double d = det(a);
	if (std::fabs(d) < 1e-12)
		return false;
	for (int col = 0; col < 3; col++) {
		double m[3][3];
		for (int r = 0; r < 3; r++)
			for (int c = 0; c < 3; c++)
				m[r][c] = c == col ? b[r] : a[r][c];
		x[col] = det(m) / d;
	}
	return true;
}

struct fit_stats {
	double rms;
	int inliers;
	int arc_bins; /* 10-degree sectors holding inliers */
};

/* Gauss-Newton on the geometric distance with Tukey weights. The cut-off follows the residuals'
 * median absolute deviation, between half a pixel (so that sub-pixel noise is kept) and three (the
 * RANSAC band's reach). */
fit_stats refine_circle(const std::vector<edge_point> &points, std::vector<double> &scratch, circle_px &c)
{
	double cutoff = 3.0;
	for (int iteration = 0; iteration < 12; iteration++) {
		scratch.clear();
		for (const edge_point &p : points)
			scratch.push_back(std::fabs(residual(p, c)));
		auto middle = scratch.begin() + std::ptrdiff_t(scratch.size() / 2);
		std::nth_element(scratch.begin(), middle, scratch.end());
		if (iteration >= 2)
			cutoff = std::clamp(4.685 * 1.4826 * *middle, 0.5, 3.0);

		double a[3][3] = {}, b[3] = {};
		for (const edge_point &p : points) {
			const double dx = p.x - c.cx, dy = p.y - c.cy, d = std::hypot(dx, dy);
			const double e = d - c.r, u = e / cutoff;
			if (std::fabs(u) >= 1 || d < 1e-9)
				continue;
			const double w = (1 - u * u) * (1 - u * u);
			const double j[3] = {-dx / d, -dy / d, -1.0};
			for (int r = 0; r < 3; r++) {
				for (int k = 0; k < 3; k++)
					a[r][k] += w * j[r] * j[k];
				b[r] -= w * j[r] * e;
			}
		}
		double step[3];
		if (!solve3(a, b, step))
			break;
		c.cx += step[0];
		c.cy += step[1];
		c.r += step[2];
		if (std::fabs(step[0]) + std::fabs(step[1]) + std::fabs(step[2]) < 1e-5 && iteration >= 3)
			break;
	}

	fit_stats s{0.0, 0, 0};
	std::array<bool, 36> arc{};
	for (const edge_point &p : points) {
		const double e = residual(p, c);
		if (std::fabs(e) >= cutoff)
			continue;
		s.rms += e * e;
		s.inliers++;
		const double turn = std::atan2(p.y - c.cy, p.x - c.cx) / (2 * std::numbers::pi) + 0.5;
		arc[std::min(size_t(35), size_t(turn * 36))] = true;
	}
	s.rms = s.inliers ? std::sqrt(s.rms / s.inliers) : 0.0;
	s.arc_bins = int(std::count(arc.begin(), arc.end(), true));
	return s;
}

struct half_result {
	bool ok;
	circle_px circle;
	fit_stats stats;
	std::string why;
};

std::string format(const char *fmt, double a, double b = 0, double c = 0)
{
	char text[200];
	snprintf(text, sizeof(text), fmt, a, b, c);
	return text;
}

half_result fit_half(const frame_view &f, bool left, const levels &lv, std::vector<edge_point> &points,
		     std::vector<double> &scratch)
{
	const uint32_t half = f.width / 2;
	const uint32_t x_begin = left ? 0 : half, x_end = left ? half : f.width;
	half_result out{false, {}, {}, left ? "left half: " : "right half: "};

	points.clear();
	collect_rim_points(f, x_begin, x_end, lv, points);
	constexpr size_t min_points = 24;
	if (points.size() < min_points) {
		out.why += "no rim between a dark surround and a lens picture";
		return out;
	}

	const double min_r = 0.05 * f.height, max_r = double(std::max(f.width, f.height));
	circle_px c;
	if (!ransac_circle(points, min_r, max_r, c)) {
		out.why += "the rim points fit no circle";
		return out;
	}

	/* Each point is kept from the scan that crosses the rim most steeply, where its coverage sum
	 * is exact; a scan grazing the rim spreads it over many pixels. */
	std::erase_if(points, [&](const edge_point &p) {
		return (std::fabs(p.x - c.cx) >= std::fabs(p.y - c.cy)) != p.on_row;
	});
	if (points.size() < min_points) {
		out.why += "too few rim points";
		return out;
	}
	const fit_stats s = refine_circle(points, scratch, c);
	out.circle = c;
	out.stats = s;

	if (double(s.inliers) < 0.5 * double(points.size()) || s.inliers < int(min_points))
		out.why += format("the rim points fit no circle (%.0f of %.0f points on it)", s.inliers,
				  double(points.size()));
	else if (s.rms > 1.0)
		out.why += format("the rim is not round (fit residual %.2f px)", s.rms);
	else if (s.arc_bins < 9)
		out.why += format("the rim points cover only %.0f degrees of a circle", 10.0 * s.arc_bins);
	else if (c.r < min_r || c.r > max_r)
		out.why += format("implausible circle diameter %.1f px", 2 * c.r);
	else if (c.cx < x_begin || c.cx > x_end || std::fabs(c.cx - half) < 0.25 * c.r)
		out.why += format("the circle's centre (x %.1f px) is not inside the half: one lens picture across "
				  "both halves?",
				  c.cx);
	else
		out.ok = true;
	return out;
}

lens_circle normalised(const circle_px &c, const frame_view &f)
{
	return {c.cx / f.width, c.cy / f.height, 2 * c.r / f.height};
}

} // namespace

lens_circles_found find_lens_circles(const uint8_t *rgba, uint32_t width, uint32_t height, uint32_t stride_bytes)
{
	lens_circles_found result{};
	if (!rgba || width < min_measured_width || height < min_measured_height || stride_bytes < uint64_t(width) * 4) {
		result.reason = "no picture, or smaller than 64 x 32 pixels";
		return result;
	}
	const frame_view f{rgba, width, height, stride_bytes};
	const levels lv = measure_levels(f);
	if (lv.lit_share < 0.005f) {
		/* Luma ends at 255: a picture that bright throughout has no darker surround either. */
		result.reason =
			lv.dark + least_rise <= 255.0f
				? format("uniform picture: nothing brighter than luma %.0f", lv.dark + least_rise)
				: format("uniform picture: all of it at luma %.0f or brighter, with no dark surround",
					 std::floor(lv.dark));
		return result;
	}
	/* Video black is 16 in limited range; a surround brighter than 48 is a picture, not a border. */
	if (lv.dark > 48) {
		result.reason = format("no dark surround: the darkest part of the picture is at luma %.0f", lv.dark);
		return result;
	}

	std::vector<edge_point> points;
	points.reserve(2 * (size_t(width) / 2 + height));
	std::vector<double> scratch;
	scratch.reserve(points.capacity());
	const half_result left = fit_half(f, true, lv, points, scratch);
	const half_result right = fit_half(f, false, lv, points, scratch);

	const half_result *halves[2] = {&left, &right};
	for (int i = 0; i < 2; i++) {
		result.rms_px[i] = halves[i]->stats.rms;
		result.edge_points[i] = halves[i]->stats.inliers;
	}
	result.left = normalised(left.circle, f);
	result.right = normalised(right.circle, f);
	if (!left.ok && !right.ok)
		result.reason = "no lens circle: " + left.why + "; " + right.why;
	else if (!left.ok || !right.ok)
		result.reason = "only one lens circle: " + (left.ok ? right.why : left.why);
	else
		result.found = true;
	return result;
}

lens_circles_found circles_per_lens(const lens_circles_found &found, bool swapped)
{
	lens_circles_found lenses = found;
	if (swapped) {
		lenses.left = found.right;
		lenses.right = found.left;
		lenses.left.center_x -= 0.5;
		lenses.right.center_x += 0.5;
		lenses.rms_px[0] = found.rms_px[1];
		lenses.rms_px[1] = found.rms_px[0];
		lenses.edge_points[0] = found.edge_points[1];
		lenses.edge_points[1] = found.edge_points[0];
	}
	return lenses;
}
