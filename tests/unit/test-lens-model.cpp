/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The lens model twice: fisheye.effect's unwarp_fisheye, which the per-pixel techniques run on the
 * GPU, and lensfold-remap.cpp's fill_remap_eye, which fills the remap for Fast and Sharp on the
 * CPU. Both must send every direction to the same place in the input. The effect's technique is
 * drawn, with real libobs, over an input whose every texel holds its own texture coordinate, into
 * a float target: with Fast's one bilinear tap each output pixel then holds the position it
 * sampled. The target's pixel centres sit at the remap's grid points, so the two compare point by
 * point, for each projection, rotation, orientation and field of view. */

#include "unit-support.h"
#include "obs-host.h"
#include "host.h"
#include "lensfold-remap.h"

#include <cmath>
#include <string>
#include <vector>

namespace {

constexpr uint32_t input_width = 640; /* 16:9 */
constexpr uint32_t input_height = 360;
constexpr uint32_t grid = 48; /* the eye's grid points per axis, and the target's pixels */

struct model_case {
	const char *name;
	int32_t projection;
	const char *technique; /* the projection's per-pixel technique with Fast sampling */
	float fov_degrees;
	float rotation_degrees;
	float yaw_degrees, pitch_degrees, roll_degrees;
	float center_x, center_y, diameter; /* as the settings give them */
};

void PrintTo(const model_case &c, std::ostream *os)
{
	*os << c.name;
}

/* clang-format off */
const model_case model_cases[] = {
	{"equidistant",                 projection_equidistant,   "DrawDirectFast",              180, 0,    0,  0,   0,  0.25f, 0.5f,  0.9f},
	{"equidistant_wide_turned",     projection_equidistant,   "DrawDirectFast",              220, 30,   4,  -3,  2,  0.25f, 0.5f,  0.9f},
	{"equidistant_right_lens",      projection_equidistant,   "DrawDirectFast",              190, -100, -2, 5,   -6, 0.74f, 0.52f, 0.85f},
	{"equisolid",                   projection_equisolid,     "DrawDirectEquisolidFast",     180, 0,    0,  0,   0,  0.25f, 0.5f,  0.9f},
	{"equisolid_wide_turned",       projection_equisolid,     "DrawDirectEquisolidFast",     200, 30,   4,  -3,  2,  0.25f, 0.5f,  0.9f},
	{"equisolid_right_lens",        projection_equisolid,     "DrawDirectEquisolidFast",     150, -100, -2, 5,   -6, 0.74f, 0.52f, 0.85f},
	{"stereographic",               projection_stereographic, "DrawDirectStereographicFast", 180, 0,    0,  0,   0,  0.25f, 0.5f,  0.9f},
	{"stereographic_wide_turned",   projection_stereographic, "DrawDirectStereographicFast", 210, 30,   4,  -3,  2,  0.25f, 0.5f,  0.9f},
	{"stereographic_right_lens",    projection_stereographic, "DrawDirectStereographicFast", 160, -100, -2, 5,   -6, 0.74f, 0.52f, 0.85f},
};
/* clang-format on */

/* The lens as the filter draws it: the circle in texture units of the whole input. */
remap_lens lens_of(const model_case &c)
{
	remap_lens lens = {};
	const float across = c.diameter * float(input_height) / float(input_width);
	lens.uv_scale = {across, c.diameter};
	lens.uv_offset = {c.center_x, c.center_y};
	lens.fov = degrees_to_radians(c.fov_degrees);
	lens.rotation = degrees_to_radians(c.rotation_degrees);
	orientation_turn(degrees_to_radians(c.yaw_degrees), degrees_to_radians(c.pitch_degrees),
			 degrees_to_radians(c.roll_degrees), lens.turn);
	return lens;
}

class lens_model : public ::testing::TestWithParam<model_case> {
protected:
	static inline bool started = false;

	static void SetUpTestSuite() { started = obs_host::start(obs_host::options{}); }

	static void TearDownTestSuite()
	{
		if (started) {
			EXPECT_EQ(obs_host::stop(), 0) << "libobs allocations left after shutdown";
		}
		started = false;
	}

	/* What the effect's technique draws for the lens: grid x grid pixels of four floats, empty
	 * when it could not be drawn. */
	static std::vector<float> render_effect(const model_case &c, const remap_lens &lens)
	{
		std::vector<float> coordinates(size_t(input_width) * input_height * 4);
		for (uint32_t y = 0; y < input_height; y++) {
			for (uint32_t x = 0; x < input_width; x++) {
				float *t = &coordinates[(size_t(y) * input_width + x) * 4];
				t[0] = (float(x) + 0.5f) / float(input_width);
				t[1] = (float(y) + 0.5f) / float(input_height);
				t[2] = 0.0f;
				t[3] = 1.0f;
			}
		}

		std::vector<float> out;
		obs_enter_graphics();
		char *errors = nullptr;
		gs_effect_t *effect = gs_effect_create_from_file(LENSFOLD_DATA_DIR "/fisheye.effect", &errors);
		bfree(errors);
		const uint8_t *planes[] = {reinterpret_cast<const uint8_t *>(coordinates.data())};
		gs_texture_t *input = gs_texture_create(input_width, input_height, GS_RGBA32F, 1, planes, 0);

		/* A quad over the target whose texture coordinate is i / (grid - 1) at the centre of
		 * pixel i, as the remap's grid point i. */
		const float reach = 0.5f / float(grid - 1);
		const float lo = -reach;
		const float hi = 1.0f + reach;
		gs_render_start(true);
		const float corners[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
		for (const auto &corner : corners) {
			gs_texcoord(corner[0] ? hi : lo, corner[1] ? hi : lo, 0);
			gs_vertex2f(corner[0] * float(grid), corner[1] * float(grid));
		}
		gs_vertbuffer_t *quad = gs_render_save();

		host::readback rb;
		if (effect && input && quad && host::fit(rb, grid, grid, GS_RGBA32F)) {
			auto set_float = [&](const char *name, float value) {
				gs_effect_set_float(gs_effect_get_param_by_name(effect, name), value);
			};
			auto set_vec2 = [&](const char *name, const remap_vec2 &value) {
				vec2 v;
				vec2_set(&v, value.x, value.y);
				gs_effect_set_vec2(gs_effect_get_param_by_name(effect, name), &v);
			};
			gs_effect_set_texture(gs_effect_get_param_by_name(effect, "image"), input);
			set_float("g_w", float(input_width) / 2.0f);
			set_float("g_h", float(input_height));
			set_vec2("uv_scale", lens.uv_scale);
			set_vec2("uv_offset", lens.uv_offset);
			set_float("fov_radians", lens.fov);
			set_float("rotation_radians", lens.rotation);
			const char *turns[] = {"turn_x", "turn_y", "turn_z"};
			for (int column = 0; column < 3; column++) {
				vec3 turn;
				vec3_set(&turn, lens.turn[column], lens.turn[3 + column], lens.turn[6 + column]);
				gs_effect_set_vec3(gs_effect_get_param_by_name(effect, turns[column]), &turn);
			}

			host::begin_scene();
			const vec4 clear = {};
			if (host::begin_target(rb.target, grid, grid, clear)) {
				gs_load_vertexbuffer(quad);
				gs_load_indexbuffer(nullptr);
				while (gs_effect_loop(effect, c.technique))
					gs_draw(GS_TRISTRIP, 0, 0);
				host::end_target(rb.target);
			}
			host::end_scene();
			std::vector<uint8_t> rows;
			if (host::read_rows(rb, rows)) {
				out.resize(rows.size() / sizeof(float));
				memcpy(out.data(), rows.data(), rows.size());
			}
		}
		gs_vertexbuffer_destroy(quad);
		gs_texture_destroy(input);
		gs_effect_destroy(effect);
		obs_leave_graphics();
		host::release(rb);
		return out;
	}
};

/* Where the lens shows its picture (inside the circle and the half that holds its centre, a
 * pixel away from either edge, where the effect smooths the edge and clamps its tap) the effect
 * samples where the CPU model says, to a small fraction of an input pixel; beyond the circle
 * both give black. */
TEST_P(lens_model, effect_and_remap_agree_on_every_direction)
{
	ASSERT_TRUE(started) << "libobs did not start";
	const model_case &c = GetParam();
	const remap_lens lens = lens_of(c);

	std::vector<float> cpu(size_t(grid) * grid * 4);
	fill_remap_eye(cpu.data(), size_t(grid) * 4, grid, lens, c.projection);
	const std::vector<float> gpu = render_effect(c, lens);
	ASSERT_EQ(gpu.size(), cpu.size()) << "the effect's technique " << c.technique << " was not drawn";

	const double half_lo = c.center_x < 0.5f ? 0.0 : 0.5;
	const double margin_x = 2.0 / input_width;
	const double margin_y = 2.0 / input_height;
	const double tolerance = 0.005; /* input pixels: float against double, about 0.0004 on llvmpipe */
	int compared = 0;
	int black = 0;
	double worst = 0.0;
	for (uint32_t j = 0; j < grid; j++) {
		for (uint32_t i = 0; i < grid; i++) {
			const float *model = &cpu[(size_t(j) * grid + i) * 4];
			const float *drawn = &gpu[(size_t(j) * grid + i) * 4];
			const double x = model[0], y = model[1], rho = model[2];
			SCOPED_TRACE("grid point " + std::to_string(i) + ", " + std::to_string(j) + ": model (" +
				     std::to_string(x) + ", " + std::to_string(y) + ") rho " + std::to_string(rho));
			const bool inside_half = x > half_lo + margin_x && x < half_lo + 0.5 - margin_x &&
						 y > margin_y && y < 1.0 - margin_y;
			if (rho < 0.95 && inside_half) {
				const double dx = (drawn[0] - x) * input_width;
				const double dy = (drawn[1] - y) * input_height;
				worst = std::fmax(worst, std::fmax(std::fabs(dx), std::fabs(dy)));
				EXPECT_LE(std::fabs(dx), tolerance) << "drawn x " << drawn[0];
				EXPECT_LE(std::fabs(dy), tolerance) << "drawn y " << drawn[1];
				EXPECT_FLOAT_EQ(drawn[3], 1.0f);
				compared++;
			} else if (rho > 1.1) {
				EXPECT_EQ(drawn[0], 0.0f);
				EXPECT_EQ(drawn[1], 0.0f);
				EXPECT_EQ(drawn[3], 1.0f);
				black++;
			}
		}
	}
	/* Most of the eye shows the lens; a lens narrower than the eye's 180 degrees leaves black
	 * around it. */
	EXPECT_GT(compared, int(grid * grid / 3)) << "worst " << worst;
	if (c.fov_degrees < 180) {
		EXPECT_GT(black, 0);
	}
	RecordProperty("worst_input_pixels", std::to_string(worst));
}

INSTANTIATE_TEST_SUITE_P(projections, lens_model, ::testing::ValuesIn(model_cases),
			 [](const auto &info) { return std::string(info.param.name); });

} // namespace
