/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Colour spaces: a float source with values beyond 1.0, reporting an HDR or extended-range
 * space, is unwarped in that space and read back as floats from the GPU, unclipped and where
 * the lens model puts it; an SDR source gives the same bytes however libobs sets its sRGB
 * rendering; the circle fit and the calibration views take float input too. */

#include "host-fixture.h"
#include "known-circles.h"
#include "lens.h"
#include "scenes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace reference;

constexpr uint32_t in_w = 512, in_h = 256;

struct float_picture {
	uint32_t width = 0, height = 0;
	std::vector<float> rgba;
	float *at(uint32_t x, uint32_t y) { return &rgba[(size_t(y) * width + x) * 4]; }
	const float *at(uint32_t x, uint32_t y) const { return &rgba[(size_t(y) * width + x) * 4]; }
};

float_picture opaque_black(uint32_t width, uint32_t height)
{
	float_picture p;
	p.width = width, p.height = height;
	p.rgba.assign(size_t(width) * height * 4, 0.0f);
	for (size_t i = 3; i < p.rgba.size(); i += 4)
		p.rgba[i] = 1.0f;
	return p;
}

const char *space_name(gs_color_space space)
{
	switch (space) {
	case GS_CS_SRGB:
		return "srgb";
	case GS_CS_SRGB_16F:
		return "srgb_16f";
	case GS_CS_709_EXTENDED:
		return "709_extended";
	case GS_CS_709_SCRGB:
		return "709_scrgb";
	}
	return "unknown";
}

/* Bright dots, each with its own peak above SDR white, given by longitude and latitude in
 * degrees: the left lens's in red, the right's in green. */
struct bright_dot {
	double lon, lat, peak;
};
const std::vector<bright_dot> left_dots = {{0, 0, 6.0}, {-40, 20, 2.5}, {35, -30, 12.0}, {-60, -50, 1.5}};
const std::vector<bright_dot> right_dots = {{0, 10, 4.0}, {-30, -25, 9.0}, {50, 30, 3.0}};
constexpr double dot_sigma = 2.5 * deg;
constexpr double dot_window = 8.0 * deg;
/* Marks "inside a lens picture" in blue; linear light, so a gamma shift would show in it. */
constexpr double inside_blue = 0.25;

double scene(const std::vector<bright_dot> &dots, const direction &d)
{
	double v = 0.0;
	for (const bright_dot &k : dots)
		v += k.peak * dot_value({k.lon, k.lat}, d, dot_sigma, pi);
	return v;
}

/* The equidistant lens at the default circles: centre at a quarter (left) or three quarters
 * (right) of the width and half the height, diameter the height, a 180-degree field. */
fisheye_lens default_lens(int eye)
{
	fisheye_lens l;
	l.cx = (eye == 0 ? 0.25 : 0.75) * in_w, l.cy = 0.5 * in_h, l.radius = 0.5 * in_h;
	return l;
}

float_picture dual_fisheye_hdr()
{
	float_picture p = opaque_black(in_w, in_h);
	for (uint32_t y = 0; y < in_h; y++) {
		for (uint32_t x = 0; x < in_w; x++) {
			float *px = p.at(x, y);
			const int eye = x < in_w / 2 ? 0 : 1;
			direction d;
			if (fisheye_direction(default_lens(eye), x + 0.5, y + 0.5, &d)) {
				px[eye] = float(scene(eye == 0 ? left_dots : right_dots, d));
				px[2] = float(inside_blue);
			}
		}
	}
	return p;
}

/* At detail "1" each eye of the output is its half, an equirectangular 180 x 180 degrees. */
direction output_direction(uint32_t out_w, uint32_t out_h, int eye, double x, double y)
{
	const double half = out_w / 2.0;
	const double u = (x + 0.5 - eye * half) / half, v = (y + 0.5) / out_h;
	return from_lon_lat((u - 0.5) * pi, (0.5 - v) * pi);
}

/* Numbers a half float holds exactly, negative ones too (wide-gamut colours in linear space). */
float exact_value(uint32_t x, uint32_t y, int k)
{
	return float(int((x * 7 + y * 13 + uint32_t(k) * 29) % 97) - 16) / 4.0f;
}

class color_space_test : public filtered_input_test {
protected:
	void attach_float(const float_picture &p, gs_color_space space, const char *settings)
	{
		input = obs_host::create_float_input("hdr input", p.width, p.height, p.rgba, space);
		filter = obs_host::add_filter(input, settings);
		ASSERT_NE(filter.Get(), nullptr);
		ASSERT_TRUE(obs_host::wait_ticks(3));
	}

	gs_color_space filter_space(gs_color_space asked) { return obs_source_get_color_space(filter, 1, &asked); }
};

class float_spaces : public color_space_test, public ::testing::WithParamInterface<gs_color_space> {
protected:
	void check_dots_and_scene(gs_color_space space, const char *settings, double edge_px = 1.5);
};

/* Every dot's centroid where the model puts it and its peak unclipped; every pixel of the eyes
 * as the model predicts it, in linear light. */
TEST_P(float_spaces, values_above_one_come_through_unclipped_where_the_lens_model_puts_them)
{
	check_dots_and_scene(GetParam(), "{}");
}

/* Fast and Sharp read the lens model from the remap, which holds only positions: float input
 * comes through it as through the per-pixel model. */
TEST_P(float_spaces, fast_and_sharp_through_the_remap_keep_values_above_one_where_the_model_puts_them)
{
	/* Sharp's cubic overshoots the marker's step at the lens circle within its two-texel reach. */
	const std::pair<const char *, double> cases[] = {{R"({"sampling":"fast"})", 1.5},
							 {R"({"sampling":"sharp"})", 3.0}};
	for (const auto &[settings, edge_px] : cases) {
		SCOPED_TRACE(settings);
		check_dots_and_scene(GetParam(), settings, edge_px);
		EXPECT_NE(record()->remap.texture, nullptr) << "drawn without the remap";
		release_sources();
	}
}

void float_spaces::check_dots_and_scene(gs_color_space space, const char *settings, double edge_px)
{
	attach_float(dual_fisheye_hdr(), space, settings);
	EXPECT_EQ(filter_space(space), space);
	const uint32_t out_w = obs_source_get_width(input), out_h = obs_source_get_height(input);
	ASSERT_EQ(out_w, in_w);
	ASSERT_EQ(out_h, in_h);
	float_picture out;
	out.width = out_w, out.height = out_h;
	out.rgba = obs_host::render_floats(input, out_w, out_h, space);
	ASSERT_EQ(out.rgba.size(), size_t(out_w) * out_h * 4);

	double worst_centroid = 0.0, worst_peak = 0.0;
	for (int eye = 0; eye < 2; eye++) {
		for (const bright_dot &k : eye == 0 ? left_dots : right_dots) {
			SCOPED_TRACE("eye " + std::to_string(eye) + " dot " + std::to_string(k.lon) + ", " +
				     std::to_string(k.lat));
			const direction target = from_lon_lat(k.lon * deg, k.lat * deg);
			double wa = 0, xa = 0, ya = 0, wp = 0, xp = 0, yp = 0, peak = 0, predicted_peak = 0;
			for (uint32_t y = 0; y < out_h; y++) {
				for (uint32_t x = eye * out_w / 2; x < (eye + 1) * out_w / 2; x++) {
					const direction d = output_direction(out_w, out_h, eye, x, y);
					if (angle_between(d, target) > dot_window)
						continue;
					const double actual = out.at(x, y)[eye];
					const double predicted = k.peak * dot_value({k.lon, k.lat}, d, dot_sigma, pi);
					wa += actual, xa += actual * x, ya += actual * y;
					wp += predicted, xp += predicted * x, yp += predicted * y;
					peak = std::max(peak, actual);
					predicted_peak = std::max(predicted_peak, predicted);
				}
			}
			ASSERT_GT(wa, 0.0);
			const double err = std::hypot(xa / wa - xp / wp, ya / wa - yp / wp);
			EXPECT_LT(err, 0.25) << "centroid off by " << err << " px";
			/* The brightest pixel: well above 1.0, within a few hundredths of the model's. */
			EXPECT_NEAR(peak / predicted_peak, 1.0, 0.03) << "peak " << peak << " of " << predicted_peak;
			worst_centroid = std::max(worst_centroid, err);
			worst_peak = std::max(worst_peak, std::abs(peak / predicted_peak - 1.0));
		}
	}

	/* Every pixel away from the circle's edge: the scene, and the inside marker in linear light. */
	double abs_sum = 0, abs_max = 0, brightest = 0;
	int compared = 0, wrong_blue = 0;
	const double edge = edge_px * pi / out_h;
	for (uint32_t y = 0; y < out_h; y++) {
		for (uint32_t x = 0; x < out_w; x++) {
			const int eye = x < out_w / 2 ? 0 : 1;
			const direction d = output_direction(out_w, out_h, eye, x, y);
			if (std::acos(std::clamp(d.z, -1.0, 1.0)) > pi / 2 - edge)
				continue;
			const float *p = out.at(x, y);
			const double diff = std::abs(p[eye] - scene(eye == 0 ? left_dots : right_dots, d));
			abs_sum += diff;
			abs_max = std::max(abs_max, diff);
			brightest = std::max(brightest, double(p[eye]));
			wrong_blue += std::abs(p[2] - inside_blue) > 0.002 || p[3] != 1.0f || p[1 - eye] != 0.0f;
			compared++;
		}
	}
	ASSERT_GT(compared, 0);
	printf("[ hdr      ] %s %s: centroid worst %.4f px, peak worst %.4f relative, |error| mean %.5f "
	       "worst %.4f over %d pixels, brightest %.3f\n",
	       space_name(space), settings, worst_centroid, worst_peak, abs_sum / compared, abs_max, compared,
	       brightest);
	EXPECT_GT(brightest, 11.0) << "the brightest dot (12.0) clipped";
	EXPECT_EQ(wrong_blue, 0) << "pixels whose marker, opacity or other channel changed";
	EXPECT_LT(abs_sum / compared, 0.001);
	EXPECT_LT(abs_max, 0.3); /* of peaks up to 12: the steepest slopes of the brightest dot */
}

/* ERP at detail "1" maps texel centres onto pixel centres: each value comes out as it went in,
 * negative and far beyond 1.0 alike. */
TEST_P(float_spaces, erp_at_full_detail_copies_every_value_exactly)
{
	const gs_color_space space = GetParam();
	float_picture p = opaque_black(in_w, in_h);
	for (uint32_t y = 0; y < in_h; y++)
		for (uint32_t x = 0; x < in_w; x++)
			for (int k = 0; k < 3; k++)
				p.at(x, y)[k] = exact_value(x, y, k);
	attach_float(p, space, R"({"vformat":"erp","detail":"1"})");
	const std::vector<float> out = obs_host::render_floats(input, in_w, in_h, space);
	ASSERT_EQ(out.size(), p.rgba.size());
	int differing = 0;
	float largest = 0.0f, smallest = 0.0f;
	for (size_t i = 0; i < out.size(); i++) {
		differing += out[i] != p.rgba[i];
		largest = std::max(largest, out[i]);
		smallest = std::min(smallest, out[i]);
	}
	EXPECT_EQ(differing, 0);
	EXPECT_EQ(largest, 20.0f);
	EXPECT_EQ(smallest, -4.0f);
}

INSTANTIATE_TEST_SUITE_P(spaces, float_spaces, ::testing::Values(GS_CS_SRGB_16F, GS_CS_709_EXTENDED, GS_CS_709_SCRGB),
			 [](const auto &info) { return std::string(space_name(info.param)); });

/* An 8-bit SDR picture of dots, edges and gradients, ERP or fisheye. */
std::vector<uint8_t> sdr_picture()
{
	std::vector<uint8_t> rgba(size_t(in_w) * in_h * 4);
	for (uint32_t y = 0; y < in_h; y++)
		for (uint32_t x = 0; x < in_w; x++) {
			uint8_t *p = &rgba[(size_t(y) * in_w + x) * 4];
			p[0] = uint8_t((x * 3 + y * 5) & 255);
			p[1] = uint8_t(((x / 7) % 2) * 200 + 20);
			p[2] = uint8_t((x * y) % 251);
			p[3] = 255;
		}
	return rgba;
}

class sdr_source : public color_space_test, public ::testing::WithParamInterface<const char *> {};

/* The filter reports SDR for an SDR source, and into an 8-bit target it draws the same bytes
 * whether libobs renders with linear sRGB (as a scene does for its items) or not: it samples
 * and writes sRGB-encoded values as they are, with libobs's linear sRGB off for its target. */
TEST_P(sdr_source, draws_the_same_bytes_whatever_libobs_sets_for_srgb)
{
	attach(in_w, in_h, GetParam(), sdr_picture());
	EXPECT_EQ(filter_space(GS_CS_SRGB), GS_CS_SRGB);
	EXPECT_EQ(filter_space(GS_CS_709_EXTENDED), GS_CS_SRGB);
	const uint32_t w = obs_source_get_width(input), h = obs_source_get_height(input);
	vec4 zero;
	vec4_zero(&zero);
	const obs_host::image plain = obs_host::render(input, w, h);
	const std::vector<uint8_t> linear =
		obs_host::render_rows_in_space(input, w, h, GS_RGBA, 4, zero, GS_CS_SRGB, true);
	const std::vector<uint8_t> not_linear =
		obs_host::render_rows_in_space(input, w, h, GS_RGBA, 4, zero, GS_CS_SRGB, false);
	ASSERT_EQ(plain.rgba.size(), size_t(w) * h * 4);
	EXPECT_TRUE(linear == plain.rgba);
	EXPECT_TRUE(not_linear == plain.rgba);
	/* Not trivially: the picture is there. */
	EXPECT_GT(std::count_if(plain.rgba.begin(), plain.rgba.end(), [](uint8_t v) { return v > 0 && v < 255; }),
		  int(w * h));
}

INSTANTIATE_TEST_SUITE_P(formats, sdr_source,
			 ::testing::Values(R"({"vformat":"erp","detail":"1"})", R"({"detail":"2"})",
					   R"({"detail":"1","sampling":"sharp"})",
					   R"({"calibration_view":"overlay","left_pitch_degrees":3})",
					   R"({"calibration_view":"circles"})"),
			 [](const auto &info) { return "case_" + std::to_string(info.index); });

double srgb_to_linear(double v)
{
	return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

/* An SDR source drawn into a float picture with linear sRGB on, as a scene does for its items:
 * the filter reports SDR for it, so libobs decodes the 8-bit values to linear light, rather than
 * their being written into the float picture still encoded. */
TEST_F(color_space_test, sdr_source_reaches_a_float_target_in_linear_light)
{
	const std::vector<uint8_t> picture = sdr_picture();
	attach(in_w, in_h, R"({"vformat":"erp","detail":"1"})", picture);
	const std::vector<float> out = obs_host::render_floats(input, in_w, in_h, GS_CS_709_EXTENDED, true);
	ASSERT_EQ(out.size(), picture.size());
	double worst = 0.0;
	for (size_t i = 0; i < out.size(); i++) {
		const double expected = i % 4 == 3 ? picture[i] / 255.0 : srgb_to_linear(picture[i] / 255.0);
		worst = std::max(worst, std::abs(out[i] - expected));
	}
	printf("[ sdr->hdr ] worst |error| %.6f of linear full scale\n", worst);
	EXPECT_LT(worst, 0.002);
}

using known_circles::known_circle;

/* Two lens pictures on black with round, known circles (see known-circles.h), in linear light
 * scaled by brightness: with brightness above 1 the brightest parts are beyond SDR white. */
float_picture dual_fisheye_discs(uint32_t w, uint32_t h, const known_circle (&circles)[2], double brightness)
{
	float_picture p = opaque_black(w, h);
	for (uint32_t y = 0; y < h; y++) {
		for (uint32_t x = 0; x < w; x++) {
			float *px = p.at(x, y);
			const known_circle &c = known_circles::circle_at(circles, w, x);
			/* Coverage mixes light linearly; the shade is an sRGB value. */
			const double v = srgb_to_linear(known_circles::shade(c, x, y)) *
					 known_circles::coverage(c, x, y) * brightness;
			px[0] = float(v), px[1] = float(v * 0.85), px[2] = float(v * 0.7);
		}
	}
	return p;
}

using known_circles::wait_for_log;

struct detect_case {
	const char *name;
	gs_color_space space;
	double brightness;
	float white_level; /* the host's SDR white level in nits; 0: left unset */
};

class hdr_detection : public color_space_test, public ::testing::WithParamInterface<detect_case> {};

/* The fit reads an 8-bit sRGB picture: a float one is brought to SDR white (scRGB's at the SDR
 * white level) and clipped above it, and the circles are found as in an SDR picture. */
TEST_P(hdr_detection, finds_the_circles_in_a_float_picture)
{
	const detect_case &c = GetParam();
	const uint32_t w = 1600, h = 900;
	const known_circle truth[2] = {{410.5, 440.25, 380.0}, {1195.0, 455.5, 368.5}};
	if (c.white_level > 0.0f)
		obs_set_video_levels(c.white_level, 1000.0f);
	attach_float(dual_fisheye_discs(w, h, truth, c.brightness), c.space, "{}");
	obs_host::clear_log();
	obs_properties_t *props = obs_source_properties(filter);
	obs_property_t *button = obs_properties_get(props, "detect_circles");
	ASSERT_NE(button, nullptr);
	obs_property_button_clicked(button, filter);
	obs_properties_destroy(props);
	const std::vector<float> frame = obs_host::render_floats(input, 64, 64, c.space);
	EXPECT_FALSE(frame.empty());
	ASSERT_NE(wait_for_log("[Lensfold] Detected lens circles"), "");
	ASSERT_TRUE(obs_host::wait_ticks(3));

	known_circles::expect_circles_set(filter, truth, w, h);
}

/* scRGB's 1.0 is 80 nits: its SDR white is the SDR white level (OBS's default 300 nits when the
 * host has set none) over 80. */
INSTANTIATE_TEST_SUITE_P(spaces, hdr_detection,
			 ::testing::Values(detect_case{"extended_beyond_white", GS_CS_709_EXTENDED, 1.6, 0.0f},
					   detect_case{"scrgb_at_default_white", GS_CS_709_SCRGB, 300.0 / 80.0, 0.0f},
					   detect_case{"scrgb_at_set_white", GS_CS_709_SCRGB, 200.0 / 80.0, 200.0f},
					   detect_case{"srgb_16f", GS_CS_SRGB_16F, 1.0, 0.0f}),
			 [](const auto &info) { return std::string(info.param.name); });

/* The lens-circles view shows the input as it is, highlights included, with the outlines on it;
 * the overlay view draws from float input as well. */
TEST_F(color_space_test, calibration_views_show_float_input_unclipped)
{
	attach_float(dual_fisheye_hdr(), GS_CS_709_EXTENDED, R"({"calibration_view":"circles"})");
	std::vector<float> out = obs_host::render_floats(input, in_w, in_h, GS_CS_709_EXTENDED);
	ASSERT_EQ(out.size(), size_t(in_w) * in_h * 4);
	/* The left lens's brightest dot, at (35, -30), where the lens puts it. */
	double px = 0, py = 0;
	fisheye_point(default_lens(0), from_lon_lat(35 * deg, -30 * deg), &px, &py);
	const uint32_t x = uint32_t(px), y = uint32_t(py);
	float peak = 0.0f;
	for (uint32_t j = y - 2; j <= y + 2; j++)
		for (uint32_t i = x - 2; i <= x + 2; i++)
			peak = std::max(peak, out[(size_t(j) * in_w + i) * 4]);
	EXPECT_GT(peak, 11.0f);

	obs_host::update_filter(filter, R"({"calibration_view":"overlay"})");
	ASSERT_TRUE(obs_host::wait_ticks(3));
	out = obs_host::render_floats(input, in_w, in_h, GS_CS_709_EXTENDED);
	ASSERT_EQ(out.size(), size_t(in_w) * in_h * 4);
	EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return std::isfinite(v); }));
	EXPECT_GT(*std::max_element(out.begin(), out.end()), 1.5f);
}

} // namespace
