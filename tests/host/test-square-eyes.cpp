/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Square eyes through the real libobs: the output sizes that camera frame shapes give with each
 * eye height, the detail level on top; and at one 16:9 shape the picture where the reference lens
 * model puts it. */

#include "host-fixture.h"
#include "detail.h"
#include "lens.h"
#include "scenes.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace reference;

struct size_case {
	const char *name;
	uint32_t width, height;
	const char *settings;
	uint32_t out_width, out_height;
};

/* clang-format off */
const size_case size_cases[] = {
	/* As the input, the default: the eyes as the frame's halves give them. */
	{"uhd_as_the_input",      3840, 2160, R"({})",                                                     3840, 2160},
	{"uhd_input_chosen",      3840, 2160, R"({"output_size":"input","eye_height":1920})",              3840, 2160},
	/* As high as the lenses resolve: 180 degrees at the finest circle's density, up to 16. */
	{"uhd_lens_resolved",     3840, 2160, R"({"output_size":"square","left_circle_diameter":0.889,)"
					      R"("right_circle_diameter":0.889})",                         3872, 1936},
	{"8k_190_lens_resolved",  8192, 4320, R"({"output_size":"square","left_circle_diameter":0.93,)"
					      R"("right_circle_diameter":0.925,"left_fov_degrees":190,"right_fov_degrees":190})",
												  7616, 3808},
	{"uhd_144_finer_right",   3840, 2160, R"({"output_size":"square","left_circle_diameter":0.8,)"
					      R"("right_circle_diameter":0.85,"left_fov_degrees":144,"right_fov_degrees":144})",
												  4608, 2304},
	/* The usual 2:1 frames. */
	{"uhd_3840x1920",         3840, 2160, R"({"output_size":"square","eye_height":1920})",            3840, 1920},
	{"8k_8192x4096",          8192, 4320, R"({"output_size":"square","eye_height":4096})",            8192, 4096},
	{"17x9_4096x2048",        4096, 2160, R"({"output_size":"square","eye_height":2048})",            4096, 2048},
	{"2to1_5760x2880",        5760, 2880, R"({"output_size":"square","eye_height":2880})",            5760, 2880},
	/* The detail level shrinks the square eyes as it does any. */
	{"8k_8192x4096_detail_4", 8192, 4320, R"({"output_size":"square","eye_height":4096,"detail":"4"})", 5504, 2752},
	{"uhd_mono",              3840, 2160, R"({"output_size":"square","eye_height":1920,"sformat":"mono"})", 1920, 1920},
	/* ERP eyes are 180 degrees over the frame's height; 2D video has no eyes to make square. */
	{"uhd_erp_resolved",      3840, 2160, R"({"output_size":"square","vformat":"erp"})",              4320, 2160},
	{"uhd_2d",                3840, 2160, R"({"output_size":"square","eye_height":1920,"vformat":"2D"})", 3840, 2160},
};
/* clang-format on */

void PrintTo(const size_case &c, std::ostream *os)
{
	*os << c.name;
}

class square_eye_sizes : public filtered_input_test, public ::testing::WithParamInterface<size_case> {};

TEST_P(square_eye_sizes, output_size_for_the_frame_and_the_choice)
{
	const size_case &c = GetParam();
	attach(c.width, c.height, c.settings);
	EXPECT_EQ(obs_source_get_width(filter), c.out_width);
	EXPECT_EQ(obs_source_get_height(filter), c.out_height);
}

INSTANTIATE_TEST_SUITE_P(cases, square_eye_sizes, ::testing::ValuesIn(size_cases),
			 [](const auto &info) { return std::string(info.param.name); });

/* A 16:9 frame with off-centre circles of different sizes, made square eyes of 512: each eye's
 * pixels are the dots its lens saw in the direction the eye's pixel shows. */
TEST(square_eye_picture, each_eye_shows_its_lens_by_the_model)
{
	ASSERT_TRUE(obs_host::start(obs_host::default_options()));
	{
		constexpr uint32_t in_w = 1600, in_h = 900, eye = 512;
		constexpr double sigma = 3.0 * deg, cut = 10.0 * deg;
		const std::vector<dot> dots[2] = {{{10, 5}, {-30, 25}, {45, -20}, {-50, -30}},
						  {{-20, -10}, {30, 30}, {-5, 45}, {55, 10}}};
		const fisheye_lens lenses[2] = {{402.5, 446.0, 0.86 * in_h / 2, pi / 2, 0, projection::equidistant},
						{1203.0, 455.5, 0.82 * in_h / 2, pi / 2, 0, projection::equidistant}};
		std::vector<uint8_t> rgba(size_t(in_w) * in_h * 4, 0);
		for (uint32_t y = 0; y < in_h; y++)
			for (uint32_t x = 0; x < in_w; x++) {
				uint8_t *px = &rgba[(size_t(y) * in_w + x) * 4];
				px[3] = 255;
				const int e = x < in_w / 2 ? 0 : 1;
				direction d;
				if (fisheye_direction(lenses[e], x + 0.5, y + 0.5, &d))
					px[0] = to_byte(dots_scene(dots[e], d, sigma, cut));
			}
		char json[512];
		snprintf(json, sizeof(json),
			 R"({"output_size":"square","eye_height":%u,"left_circle_center_x":%.17g,)"
			 R"("left_circle_center_y":%.17g,"left_circle_diameter":0.86,"right_circle_center_x":%.17g,)"
			 R"("right_circle_center_y":%.17g,"right_circle_diameter":0.82})",
			 eye, lenses[0].cx / in_w, lenses[0].cy / in_h, lenses[1].cx / in_w, lenses[1].cy / in_h);
		OBSSourceAutoRelease input = obs_host::create_input("input", in_w, in_h);
		obs_host::set_input_picture(input, in_w, in_h, std::move(rgba));
		OBSSourceAutoRelease filter = obs_host::add_filter(input, json);
		ASSERT_TRUE(obs_host::wait_ticks(3));
		const obs_host::image out = obs_host::render(input);
		ASSERT_EQ(out.width, 2 * eye);
		ASSERT_EQ(out.height, eye);
		for (int e = 0; e < 2; e++) {
			double error = 0, worst = 0;
			int count = 0;
			for (uint32_t y = 2; y < eye - 2; y += 3)
				for (uint32_t x = 2; x < eye - 2; x += 3) {
					const direction d = texture_direction((x + 0.5) / eye, (y + 0.5) / eye);
					if (std::acos(d.z) > pi / 2 - 2 * deg)
						continue;
					const double v = std::abs(out.at(x + e * eye, y)[0] -
								  to_byte(dots_scene(dots[e], d, sigma, cut)));
					error += v, worst = std::max(worst, v), count++;
				}
			ASSERT_GT(count, 1000);
			EXPECT_LT(error / count, 1.0) << "eye " << e;
			EXPECT_LT(worst, 24.0) << "eye " << e;
		}
		obs_source_filter_remove(input, filter);
	}
	EXPECT_EQ(obs_host::stop(), 0);
}

} // namespace
