/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The eye alignment on stereo pictures drawn by the reference model: a scene with depth seen by
 * two lenses, the right one turned by a known amount, with vignetting, noise and JPEG; the turn
 * recovered and the vertical disparity gone; and the pictures it must refuse. */

#include "stereo-fixtures.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using lensfold::eye_align_lenses;
using lensfold::eye_align_share;
using lensfold::eye_alignment;

using stereo_fixtures::align;
using stereo_fixtures::lenses_for;
using stereo_fixtures::projection_key;
using stereo_fixtures::through_jpeg;

struct stereo_case {
	const char *name;
	int width, height;
	reference::projection proj;
	double fov;
	reference::lens_turn turn;
	eye_align_share share;
	bool swapped = false; /* the left lens's picture in the right half, and the settings say so */
};

void PrintTo(const stereo_case &c, std::ostream *os)
{
	*os << c.name;
}

class eye_alignment_cases : public ::testing::TestWithParam<stereo_case> {};

/* The right lens's turn comes back within 0.05 degrees, and the pairs' vertical disparity falls
 * below 0.2 eye pixels (median). */
TEST_P(eye_alignment_cases, recovers_the_turn_between_the_lenses)
{
	const stereo_case &c = GetParam();
	reference::stereo_rig rig{c.width, c.height, c.proj, c.fov, c.turn};
	rig.lenses_swapped = c.swapped;
	const reference::picture picture = through_jpeg(reference::stereo_fisheye(rig));
	const eye_alignment a = align(picture, lenses_for(rig), c.share);
	ASSERT_TRUE(a.found) << a.reason;
	RecordProperty("summary", lensfold::eye_alignment_summary(a));
	printf("%s %s: %s\n", c.name, projection_key(c.proj), lensfold::eye_alignment_summary(a).c_str());

	EXPECT_NEAR(a.relative.yaw_degrees, c.turn.yaw, 0.05);
	EXPECT_NEAR(a.relative.pitch_degrees, c.turn.pitch, 0.05);
	EXPECT_NEAR(a.relative.roll_degrees, c.turn.roll, 0.05);
	EXPECT_LT(a.after.median_px, 0.2);
	EXPECT_GT(a.before.median_px, 1.0);
	EXPECT_GE(a.matches, 200);
	if (c.share == eye_align_share::right_only) {
		EXPECT_EQ(a.left.yaw_degrees, 0.0);
		EXPECT_EQ(a.left.pitch_degrees, 0.0);
		EXPECT_EQ(a.left.roll_degrees, 0.0);
		EXPECT_NEAR(a.right.pitch_degrees, c.turn.pitch, 0.05);
	} else {
		/* Half each: the two lenses turn by opposite amounts. */
		EXPECT_NEAR(a.left.pitch_degrees, -a.right.pitch_degrees, 0.01);
		EXPECT_NEAR(a.left.roll_degrees, -a.right.roll_degrees, 0.01);
		EXPECT_NEAR(a.right.pitch_degrees, c.turn.pitch / 2, 0.03);
	}
}

using enum reference::projection;
constexpr reference::lens_turn usual_turn{0.4, 1.5, -0.8};
const stereo_case stereo_cases[] = {
	{"wide_equidistant_split", 1280, 640, equidistant, 180, usual_turn, eye_align_share::split},
	{"uhd_shape_equidistant_right_only", 1280, 720, equidistant, 180, usual_turn, eye_align_share::right_only},
	{"wide_equisolid_190", 1280, 640, equisolid, 190, usual_turn, eye_align_share::split},
	{"uhd_shape_equisolid_other_turn", 1280, 720, equisolid, 180, {-0.3, -0.9, 1.2}, eye_align_share::split},
	/* The turn is still the right lens's against the left, wherever the camera puts them. */
	{"wide_swapped_lenses_split", 1280, 640, equidistant, 180, usual_turn, eye_align_share::split, true},
	{"uhd_shape_swapped_lenses_right_only",
	 1280,
	 720,
	 equidistant,
	 180,
	 {-0.3, -0.9, 1.2},
	 eye_align_share::right_only,
	 true},
};

INSTANTIATE_TEST_SUITE_P(pictures, eye_alignment_cases, ::testing::ValuesIn(stereo_cases),
			 [](const auto &info) { return std::string(info.param.name); });

/* Run again on the same picture with its result stored, the alignment finds nothing more to do:
 * it adds to the current settings. */
TEST(eye_alignment, adds_to_the_current_settings)
{
	reference::stereo_rig rig;
	rig.right_turn = usual_turn;
	const reference::picture picture = reference::stereo_fisheye(rig);
	eye_align_lenses lenses = lenses_for(rig);
	lenses.left.pitch_degrees = -0.5; /* a manual touch */
	const eye_alignment first = align(picture, lenses, eye_align_share::split);
	ASSERT_TRUE(first.found) << first.reason;
	lenses.left.yaw_degrees = first.left.yaw_degrees;
	lenses.left.pitch_degrees = first.left.pitch_degrees;
	lenses.left.roll_degrees = first.left.roll_degrees;
	lenses.right.yaw_degrees = first.right.yaw_degrees;
	lenses.right.pitch_degrees = first.right.pitch_degrees;
	lenses.right.roll_degrees = first.right.roll_degrees;
	const eye_alignment second = align(picture, lenses, eye_align_share::split);
	ASSERT_TRUE(second.found) << second.reason;
	EXPECT_LT(second.before.median_px, 0.2);
	EXPECT_NEAR(second.relative.pitch_degrees, usual_turn.pitch, 0.05);
	EXPECT_NEAR(second.right.pitch_degrees, first.right.pitch_degrees, 0.02);
}

/* Pictures with no stereo pair in them: refused, with the reason; layouts the alignment cannot
 * apply to, as settings, before any frame is asked for. */
TEST(eye_alignment, refuses_pictures_without_a_stereo_pair)
{
	reference::stereo_rig rig;
	const lensfold::input_layout stereo = {true, false, false, false};
	const reference::picture grey = {rig.width, rig.height,
					 std::vector<uint8_t>(size_t(rig.width) * rig.height * 4, 128)};
	const struct {
		const char *name;
		reference::picture picture;
		lensfold::input_layout layout;
		lensfold::eye_align_refusal refused;
		const char *reason_starts;
	} cases[] = {
		{"flat grey", grey, stereo, lensfold::eye_align_refusal::picture,
		 "the left lens picture has too little detail to follow"},
		{"2D picture", reference::flat_scene_picture(rig.width, rig.height), stereo,
		 lensfold::eye_align_refusal::picture, "only "},
		{"ERP input",
		 grey,
		 {false, true, false, false},
		 lensfold::eye_align_refusal::settings,
		 "the input is set to 180-degree ERP"},
		{"2D input",
		 grey,
		 {false, false, true, false},
		 lensfold::eye_align_refusal::settings,
		 "the input is set to 2D"},
		{"mono output",
		 grey,
		 {true, false, false, true},
		 lensfold::eye_align_refusal::settings,
		 "the output is set to mono"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		eye_align_lenses lenses = lenses_for(rig);
		lenses.layout = c.layout;
		int asked = 0;
		const eye_alignment a = lensfold::align_eyes(
			[&](lensfold::eye_align_picture &p) {
				p = {c.picture.rgba.data(), uint32_t(c.picture.width), uint32_t(c.picture.height),
				     uint32_t(c.picture.width) * 4, 4};
				return asked++ == 0;
			},
			lenses, eye_align_share::split);
		EXPECT_FALSE(a.found);
		EXPECT_EQ(a.refused, c.refused);
		EXPECT_EQ(a.reason.rfind(c.reason_starts, 0), 0u) << a.reason;
		if (c.refused == lensfold::eye_align_refusal::settings) {
			EXPECT_EQ(asked, 0);
		}
		printf("%s: %s\n", c.name, a.reason.c_str());
	}
}

/* Pictures too small for a lens picture, with circle settings anywhere in them (a left lens set in
 * the right half of a narrow frame once put OpenCV's mask outside the picture, which threw): each
 * is refused, none throws; from 64 x 32 on the measurement runs and finds nothing to follow. */
TEST(eye_alignment, refuses_small_pictures_without_throwing)
{
	reference::stereo_rig rig;
	const double centres[][2] = {{0.25, 0.75}, {0.9, 0.2}, {0.99, 0.01}};
	const uint32_t sizes[][2] = {{1, 1}, {40, 40}, {63, 32}, {64, 31}, {64, 32}, {66, 400}, {1000, 33}};
	for (const auto &size : sizes)
		for (const auto &centre : centres) {
			SCOPED_TRACE(std::to_string(size[0]) + " x " + std::to_string(size[1]) + ", left at " +
				     std::to_string(centre[0]));
			std::vector<uint8_t> rgba(size_t(size[0]) * size[1] * 4);
			uint32_t state = 1;
			for (uint8_t &v : rgba)
				v = uint8_t((state = state * 1664525u + 1013904223u) >> 24);
			eye_align_lenses lenses = lenses_for(rig);
			lenses.left.center_x = centre[0];
			lenses.right.center_x = centre[1];
			const lensfold::eye_align_picture picture = {rgba.data(), size[0], size[1], size[0] * 4, 4};
			const eye_alignment a = lensfold::align_eyes(picture, lenses, eye_align_share::split);
			EXPECT_FALSE(a.found);
			EXPECT_NE(a.refused, lensfold::eye_align_refusal::failure) << a.reason;
			if (size[0] < 64 || size[1] < 32) {
				EXPECT_EQ(a.reason, "no picture, or smaller than 64 x 32 pixels");
			}
		}
}

/* Whatever throws inside the measurement, here the frames' own source, comes back as a refusal
 * with its message. */
TEST(eye_alignment, turns_exceptions_into_refusals)
{
	reference::stereo_rig rig;
	const struct {
		const char *name;
		void (*fail)();
		const char *reason;
	} cases[] = {
		{"runtime error", [] { throw std::runtime_error("no more frames"); },
		 "the measurement failed: no more frames"},
		{"allocation", [] { throw std::bad_alloc(); }, "the measurement failed: std::bad_alloc"},
		{"anything", [] { throw 7; }, "the measurement failed"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const eye_alignment a = lensfold::align_eyes(
			[&](lensfold::eye_align_picture &) {
				c.fail();
				return false;
			},
			lenses_for(rig), eye_align_share::split);
		EXPECT_FALSE(a.found);
		EXPECT_EQ(a.refused, lensfold::eye_align_refusal::failure);
		EXPECT_EQ(a.reason, c.reason);
	}
}

} // namespace
