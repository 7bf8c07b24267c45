/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Calibration through the real libobs: each lens's yaw, pitch and roll, the lens projections, and
 * the calibration views. Dots at known directions of each lens are drawn into a dual-fisheye
 * picture by the projection's own equation, and must land where the rotation, computed here
 * independently, puts them in the output. */

#include "host-fixture.h"
#include "detail.h"
#include "lens.h"
#include "scenes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace reference;

constexpr uint32_t in_w = 1024, in_h = 512; /* detail "1": the output is the input's size */
constexpr double dot_sigma = 2.0 * deg, dot_cut = 8.0 * deg, window = 7.0 * deg;

/* At least 20 degrees apart, so that no dot reaches into another's window. */
const std::vector<dot> dots = {{10, 5}, {-30, 20}, {40, -25}, {-55, -10}, {20, 50}, {-15, -55}, {-12, -18}};

const char *const projection_names[] = {"equidistant", "equisolid", "stereographic"};

double dot_value(const dot &k, const direction &d)
{
	return reference::dot_value(k, d, dot_sigma, dot_cut);
}

double scene(const direction &d)
{
	return dots_scene(dots, d, dot_sigma, dot_cut);
}

/* Both lenses see the same dots in their own frames: red, with a blue marker inside the circle. */
std::vector<uint8_t> make_input(projection p, double fov_degrees)
{
	std::vector<uint8_t> rgba(size_t(in_w) * in_h * 4, 0);
	const double h = fov_degrees * deg / 2, radius = in_h / 2.0;
	const fisheye_lens lenses[2] = {{in_w / 4.0, in_h / 2.0, radius, h, 0, p},
					{3 * in_w / 4.0, in_h / 2.0, radius, h, 0, p}};
	for (uint32_t y = 0; y < in_h; y++) {
		for (uint32_t x = 0; x < in_w; x++) {
			uint8_t *px = &rgba[(size_t(y) * in_w + x) * 4];
			px[3] = 255;
			direction d;
			if (!fisheye_direction(lenses[x < in_w / 2 ? 0 : 1], x + 0.5, y + 0.5, &d))
				continue;
			px[0] = to_byte(scene(d));
			px[2] = 40;
		}
	}
	return rgba;
}

std::string settings_json(projection p, double fov, const lens_turn &l, const lens_turn &r, const char *view = "off")
{
	char json[1024];
	snprintf(json, sizeof(json),
		 R"({"lens_projection":"%s","left_fov_degrees":%d,"right_fov_degrees":%d,"calibration_view":"%s",)"
		 R"("left_yaw_degrees":%.17g,"left_pitch_degrees":%.17g,"left_roll_degrees":%.17g,)"
		 R"("right_yaw_degrees":%.17g,"right_pitch_degrees":%.17g,"right_roll_degrees":%.17g})",
		 projection_names[int(p)], int(fov), int(fov), view, l.yaw, l.pitch, l.roll, r.yaw, r.pitch, r.roll);
	return json;
}

/* Output pixel centre (x, y) of an eye starting at x0, as a direction: at detail "1" the eye maps
 * longitude and latitude linearly. */
direction output_direction(double x0, double x, double y)
{
	return texture_direction((x + 0.5 - x0) / (in_w / 2.0), (y + 0.5) / in_h);
}

struct centroid_error {
	double worst = 0, sum = 0;
	int count = 0;
};

/* Every dot's centroid in both eyes against the prediction: the output direction whose turned
 * direction is the dot. */
centroid_error measure(const obs_host::image &out, const lens_turn turns[2], double half_fov)
{
	centroid_error e;
	for (int eye = 0; eye < 2; eye++) {
		const double x0 = eye * in_w / 2.0;
		for (const dot &k : dots) {
			if (std::acos(std::cos(k.lat * deg) * std::cos(k.lon * deg)) + dot_cut > half_fov)
				continue;
			const direction where = unturn(turns[eye], from_lon_lat(k.lon * deg, k.lat * deg));
			const double lon = std::atan2(where.x, where.z), lat = std::asin(where.y);
			const double px = x0 + (lon / pi + 0.5) * in_w / 2, py = (0.5 - lat / pi) * in_h;
			const int reach = int(window / pi * in_w / 2 / std::max(0.2, std::cos(lat))) + 3;
			double wa = 0, xa = 0, ya = 0, wp = 0, xp = 0, yp = 0;
			for (int y = std::max(0, int(py) - reach); y < std::min(int(in_h), int(py) + reach); y++) {
				for (int x = std::max(int(x0), int(px) - reach);
				     x < std::min(int(x0 + in_w / 2), int(px) + reach); x++) {
					const direction d = turn(turns[eye], output_direction(x0, x, y));
					if (angle_between(d, from_lon_lat(k.lon * deg, k.lat * deg)) > window)
						continue;
					const double a = out.at(uint32_t(x), uint32_t(y))[0] / 255.0,
						     p = dot_value(k, d);
					wa += a, xa += a * x, ya += a * y;
					wp += p, xp += p * x, yp += p * y;
				}
			}
			EXPECT_GT(wa, 0.0) << "eye " << eye << " lacks the dot at " << k.lon << ", " << k.lat;
			if (wa <= 0 || wp <= 0)
				continue;
			const double err = std::hypot(xa / wa - xp / wp, ya / wa - yp / wp);
			EXPECT_LT(err, 0.1) << "eye " << eye << " dot " << k.lon << ", " << k.lat;
			e.worst = std::max(e.worst, err), e.sum += err, e.count++;
		}
	}
	return e;
}

struct geometry_case {
	const char *name;
	projection proj;
	int fov;
	lens_turn left, right;
};

void PrintTo(const geometry_case &c, std::ostream *os)
{
	*os << c.name;
}

class calibration_test : public filtered_input_test {};
class calibration_geometry : public calibration_test, public ::testing::WithParamInterface<geometry_case> {};

TEST_P(calibration_geometry, dots_land_where_the_turned_lens_model_puts_them)
{
	const geometry_case &c = GetParam();
	attach(in_w, in_h, settings_json(c.proj, c.fov, c.left, c.right).c_str(), make_input(c.proj, c.fov));
	const obs_host::image out = obs_host::render(input);
	ASSERT_EQ(out.width, in_w);
	const lens_turn turns[2] = {c.left, c.right};
	const centroid_error e = measure(out, turns, c.fov * deg / 2);
	ASSERT_GT(e.count, 8);
	printf("[ calibration ] %s: dot centroid error mean %.4f px, worst %.4f px over %d dots\n", c.name,
	       e.sum / e.count, e.worst, e.count);
}

/* clang-format off */
const geometry_case geometry_cases[] = {
	/* Yaw then pitch: the output's centre looks at the lens's direction (10, 5), where a dot is. */
	{"yaw_then_pitch", projection::equidistant, 180, {10, 5, 0}, {0, 0, 0}},
	{"each_lens_its_own_turn", projection::equidistant, 190, {3, -2, 4}, {-1.5, 1, -3}},
	{"equisolid_180", projection::equisolid, 180, {}, {}},
	{"equisolid_220_turned", projection::equisolid, 220, {0, 2, 0}, {0, -2, 1}},
	{"stereographic_180", projection::stereographic, 180, {}, {}},
	{"stereographic_200", projection::stereographic, 200, {}, {-2, 0, 0}},
};
/* clang-format on */

INSTANTIATE_TEST_SUITE_P(cases, calibration_geometry, ::testing::ValuesIn(geometry_cases),
			 [](const auto &info) { return std::string(info.param.name); });

/* The turned centre shows exactly the dot at (10, 5): the order is yaw after pitch. Pitch after
 * yaw would put the dot's centre off by 0.4 degrees, about 1 px here. */
TEST_F(calibration_test, yaw_then_pitch_brings_the_dot_to_the_centre)
{
	const lens_turn t = {10, 5, 0};
	attach(in_w, in_h, settings_json(projection::equidistant, 180, t, t).c_str(),
	       make_input(projection::equidistant, 180));
	const obs_host::image out = obs_host::render(input);
	double w = 0, sx = 0, sy = 0;
	for (uint32_t y = in_h / 2 - 20; y < in_h / 2 + 20; y++)
		for (uint32_t x = in_w / 4 - 20; x < in_w / 4 + 20; x++) {
			const double a = out.at(x, y)[0];
			w += a, sx += a * (x + 0.5), sy += a * (y + 0.5);
		}
	ASSERT_GT(w, 0.0);
	EXPECT_NEAR(sx / w, in_w / 4.0, 0.1);
	EXPECT_NEAR(sy / w, in_h / 2.0, 0.1);
}

/* The sampling choice changes how sharp a pixel is, not where it is: dots land within the same
 * tolerance for all three, a level-1 ERP eye (texel centres on pixel centres) is the input byte
 * for byte for all three, and in a compressed periphery they differ. */
TEST_F(calibration_test, every_sampling_keeps_the_geometry)
{
	const lens_turn none[2] = {};
	const std::vector<uint8_t> picture = make_input(projection::equidistant, 180);
	attach(in_w, in_h, "{}", picture);
	std::vector<std::vector<uint8_t>> level4;
	for (const char *sampling : {"fast", "balanced", "sharp"}) {
		SCOPED_TRACE(sampling);
		/* Each update names every setting it relies on: the host merges a change into the rest. */
		obs_host::update_filter(
			filter,
			(std::string(R"({"vformat":"fisheye","detail":"1","sampling":")") + sampling + R"("})").c_str());
		ASSERT_TRUE(obs_host::wait_ticks(3));
		const centroid_error e = measure(obs_host::render(input), none, pi / 2);
		printf("[ sampling ] %s: dot centroid error mean %.4f px, worst %.4f px\n", sampling, e.sum / e.count,
		       e.worst);

		obs_host::update_filter(filter,
					(std::string(R"({"vformat":"erp","sampling":")") + sampling + R"("})").c_str());
		ASSERT_TRUE(obs_host::wait_ticks(3));
		EXPECT_EQ(obs_host::render(input).rgba, picture) << "a level-1 ERP eye is not the input";

		obs_host::update_filter(filter,
					(std::string(R"({"detail":"4","sampling":")") + sampling + R"("})").c_str());
		ASSERT_TRUE(obs_host::wait_ticks(3));
		level4.push_back(obs_host::render(input).rgba);
	}
	EXPECT_NE(level4[0], level4[1]);
	EXPECT_NE(level4[1], level4[2]);
}

/* Neutral values leave the picture bit for bit as it was, also after a filter has left them. */
TEST_F(calibration_test, neutral_values_give_the_uncalibrated_picture)
{
	const std::vector<uint8_t> picture = make_input(projection::equidistant, 180);
	attach(in_w, in_h, "{}", picture);
	const obs_host::image plain = obs_host::render(input);

	obs_host::update_filter(filter, settings_json(projection::equisolid, 180, {4, 3, 2}, {-1, 0, 5}).c_str());
	ASSERT_TRUE(obs_host::wait_ticks(3));
	const obs_host::image turned = obs_host::render(input);
	EXPECT_NE(turned.rgba, plain.rgba);

	obs_host::update_filter(filter, settings_json(projection::equidistant, 180, {}, {}).c_str());
	ASSERT_TRUE(obs_host::wait_ticks(3));
	const obs_host::image back = obs_host::render(input);
	EXPECT_EQ(back.rgba, plain.rgba);
}

/* libobs gives every instance the same effect: a turned filter elsewhere must not turn the
 * picture of a neutral one, which never sets the orientations. */
TEST_F(calibration_test, another_filters_orientation_does_not_reach_a_neutral_one)
{
	const std::vector<uint8_t> picture = make_input(projection::equidistant, 180);
	attach(in_w, in_h, "{}", picture);
	const obs_host::image plain = obs_host::render(input);

	OBSSourceAutoRelease other = obs_host::create_input("other", in_w, in_h);
	obs_host::set_input_picture(other, in_w, in_h, picture);
	OBSSourceAutoRelease turned_filter = obs_host::add_filter(
		other, settings_json(projection::equidistant, 180, {10, 5, 3}, {-4, 2, 1}).c_str());
	ASSERT_NE(turned_filter.Get(), nullptr);
	ASSERT_TRUE(obs_host::wait_ticks(3));
	const obs_host::image turned = obs_host::render(other);
	EXPECT_NE(turned.rgba, plain.rgba);

	const obs_host::image again = obs_host::render(input);
	EXPECT_EQ(again.rgba, plain.rgba);
	obs_source_filter_remove(other, turned_filter);
}

/* Lens circles: the input with each circle's outline in its colour, the rest as it is. */
TEST_F(calibration_test, lens_circles_view_draws_each_circle_over_the_input)
{
	const std::vector<uint8_t> picture = make_input(projection::equidistant, 200);
	attach(in_w, in_h, settings_json(projection::equidistant, 200, {}, {}, "circles").c_str(), picture);
	const obs_host::image out = obs_host::render(input);
	ASSERT_EQ(out.width, in_w);
	const double radius = in_h / 2.0;
	const double ring = radius * (pi / 2) / (100 * deg); /* where the field is 180 degrees */
	int outline = 0, rings = 0;
	for (int eye = 0; eye < 2; eye++) {
		const double cx = eye == 0 ? in_w / 4.0 : 3 * in_w / 4.0, cy = in_h / 2.0;
		for (int k = 0; k < 24; k++) {
			const double a = k * 15 * deg + 0.1;
			for (const auto &[r, count] : {std::pair{radius - 0.5, &outline}, std::pair{ring, &rings}}) {
				const int x = int(cx + r * std::cos(a)), y = int(cy - r * std::sin(a));
				/* Red for the left lens, cyan for the right, on a pixel next to the point. */
				bool tinted = false;
				for (int dy = -1; dy <= 1; dy++) {
					for (int dx = -1; dx <= 1; dx++) {
						const uint8_t *p =
							out.at(uint32_t(std::clamp(x + dx, 0, int(in_w) - 1)),
							       uint32_t(std::clamp(y + dy, 0, int(in_h) - 1)));
						tinted = tinted || (eye == 0 ? p[0] > 200 && p[1] < 100
									     : p[1] > 200 && p[2] > 200 && p[0] < 100);
					}
				}
				*count += tinted;
				if (!tinted)
					printf("untinted: eye %d, %d degrees, radius %.1f, at (%d, %d)\n", eye, k * 15,
					       r, x, y);
			}
		}
	}
	EXPECT_GE(outline, 44) << "of 48 outline points";
	EXPECT_GE(rings, 44) << "of 48 ring points";
	/* Away from the lines the picture is the input's. */
	int same = 0, far = 0;
	for (uint32_t y = 40; y < in_h - 40; y += 37)
		for (uint32_t x = 60; x < in_w / 2 - 60; x += 41) {
			const double d = std::hypot(x + 0.5 - in_w / 4.0, y + 0.5 - in_h / 2.0);
			if (std::abs(d - radius) < 4 || std::abs(d - ring) < 4 || d < 20)
				continue;
			far++;
			const uint8_t *p = out.at(x, y), *q = &picture[(size_t(y) * in_w + x) * 4];
			same += std::abs(p[0] - q[0]) <= 2 && std::abs(p[2] - q[2]) <= 2;
		}
	EXPECT_EQ(same, far);
}

/* Eyes overlaid: two identical lens pictures give grey, lines every 10 degrees of latitude; a
 * pitch of one eye shows as colour. */
TEST_F(calibration_test, overlaid_eyes_show_vertical_disparity_as_colour)
{
	attach(in_w, in_h, settings_json(projection::equidistant, 180, {}, {}, "overlay").c_str(),
	       make_input(projection::equidistant, 180));
	const obs_host::image level = obs_host::render(input);
	obs_host::update_filter(filter,
				settings_json(projection::equidistant, 180, {}, {0, 1.5, 0}, "overlay").c_str());
	ASSERT_TRUE(obs_host::wait_ticks(3));
	const obs_host::image tilted = obs_host::render(input);

	auto colour = [](const obs_host::image &img) {
		double sum = 0;
		for (uint32_t y = 0; y < img.height; y++)
			for (uint32_t x = 0; x < img.width; x++)
				sum += std::abs(img.at(x, y)[0] - img.at(x, y)[1]);
		return sum / (img.width * img.height);
	};
	EXPECT_LT(colour(level), 0.05) << "identical eyes are not grey";
	EXPECT_GT(colour(tilted), 20 * colour(level) + 0.2) << "a pitched eye shows no colour";

	/* The line at 20 degrees north is light across the eye (on one of the two rows it falls
	 * between); halfway to the next line the picture is dark but for the dots. */
	const double row_20 = (0.5 - 20.0 / 180) * in_h - 0.5, row_25 = (0.5 - 25.0 / 180) * in_h - 0.5;
	int light = 0, dark = 0;
	for (uint32_t x = 8; x < in_w / 2 - 8; x += 8) {
		const uint32_t y = uint32_t(std::floor(row_20));
		light += std::max(level.at(x, y)[1], level.at(x, y + 1)[1]) > 120;
		dark += level.at(x, uint32_t(std::lround(row_25)))[1] < 60;
	}
	EXPECT_GE(light, 58) << "of 62 columns";
	EXPECT_GE(dark, 45) << "of 62 columns";
}

/* The frames drawn with a calibration view, as the procedure the recording module reads tells
 * them: counted while a view is drawn, the last view named, and no more once it is off; ERP
 * input, over which no view draws, counts none. */
TEST_F(calibration_test, counts_the_frames_drawn_with_a_view)
{
	attach(in_w, in_h, "{}", make_input(projection::equidistant, 180));
	auto frames = [&](std::string *view = nullptr) {
		calldata_t cd;
		calldata_init(&cd);
		EXPECT_TRUE(proc_handler_call(obs_source_get_proc_handler(filter), "calibration_frames", &cd));
		const long long n = calldata_int(&cd, "frames");
		if (view)
			*view = calldata_string(&cd, "view") ? calldata_string(&cd, "view") : "(null)";
		calldata_free(&cd);
		return n;
	};
	std::string view;
	obs_host::render(input);
	EXPECT_EQ(frames(&view), 0);
	EXPECT_EQ(view, "");
	const struct {
		const char *settings;
		int drawn; /* frames added by two renders */
		const char *view;
	} steps[] = {
		{R"({"calibration_view":"overlay"})", 2, "overlay"},
		{R"({"calibration_view":"circles"})", 2, "circles"},
		{R"({"calibration_view":"off"})", 0, "circles"},
		{R"({"calibration_view":"overlay","vformat":"erp"})", 0, "circles"},
	};
	for (const auto &step : steps) {
		SCOPED_TRACE(step.settings);
		obs_host::update_filter(filter, step.settings);
		ASSERT_TRUE(obs_host::wait_ticks(3));
		const long long before = frames();
		obs_host::render(input);
		obs_host::render(input);
		EXPECT_EQ(frames(&view) - before, step.drawn);
		EXPECT_EQ(view, step.view);
	}
}

} // namespace

/* A host's turn of the view (the procedure "view_turn", a stabilised video's per frame): both eyes
 * show the directions the turn gives, in every sampling (the model per pixel, the remap left
 * aside), out to a 190-degree lens's margin; turned off, the picture is the unturned one bit for
 * bit. */
TEST_F(calibration_test, a_view_turn_moves_both_eyes_alike_in_every_sampling)
{
	const lens_turn t = {3, -2.5, 2};
	/* The turn as the procedure takes it: row-major, its columns the turned axes. */
	float rotation[9];
	const direction axes[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
	for (int j = 0; j < 3; j++) {
		const direction c = turn(t, axes[j]);
		rotation[j] = float(c.x), rotation[3 + j] = float(c.y), rotation[6 + j] = float(c.z);
	}
	auto view_turn = [&](const float *r) {
		calldata_t cd;
		calldata_init(&cd);
		calldata_set_ptr(&cd, "rotation", const_cast<float *>(r));
		EXPECT_TRUE(proc_handler_call(obs_source_get_proc_handler(filter), "view_turn", &cd));
		calldata_free(&cd);
	};
	attach(in_w, in_h, settings_json(projection::equidistant, 190, {}, {}).c_str(),
	       make_input(projection::equidistant, 190));
	const lens_turn turns[2] = {t, t};
	for (const char *sampling : {"fast", "balanced", "sharp"}) {
		SCOPED_TRACE(sampling);
		obs_host::update_filter(filter, (std::string(R"({"sampling":")") + sampling + R"("})").c_str());
		ASSERT_TRUE(obs_host::wait_ticks(3));
		const obs_host::image plain = obs_host::render(input);
		view_turn(rotation);
		const centroid_error e = measure(obs_host::render(input), turns, 95 * deg);
		EXPECT_GT(e.count, 8);
		printf("[ view turn ] %s: dot centroid error mean %.4f px, worst %.4f px\n", sampling, e.sum / e.count,
		       e.worst);
		view_turn(nullptr);
		EXPECT_EQ(obs_host::render(input).rgba, plain.rgba);
	}
}
