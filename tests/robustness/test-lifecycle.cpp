/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Lifecycles and load in the real libobs: many instances created and destroyed, many rendering
 * at once, and a target whose size, presence and settings change from frame to frame. Sizes are
 * predicted here from the detail levels' factors; pixels from inputs of one known colour per
 * half. Memory figures and frame times are printed for the record, not asserted on time. */

#include "detail.h"
#include "host-fixture.h"

#include <util/bmem.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

/* gcc says __SANITIZE_ADDRESS__, clang only answers __has_feature. */
#if defined(__has_feature)
#define LENSFOLD_CLANG_ASAN __has_feature(address_sanitizer)
#else
#define LENSFOLD_CLANG_ASAN 0
#endif

namespace {

struct rgb {
	uint8_t r, g, b;
};

/* A picture whose left and right halves have one colour each. */
std::vector<uint8_t> halves(uint32_t w, uint32_t h, rgb left, rgb right)
{
	std::vector<uint8_t> rgba(size_t(w) * h * 4);
	for (uint32_t y = 0; y < h; y++) {
		for (uint32_t x = 0; x < w; x++) {
			const rgb &c = x < w / 2 ? left : right;
			uint8_t *p = &rgba[(size_t(y) * w + x) * 4];
			p[0] = c.r;
			p[1] = c.g;
			p[2] = c.b;
			p[3] = 255;
		}
	}
	return rgba;
}

bool near(const uint8_t *p, rgb c)
{
	return std::abs(p[0] - c.r) <= 3 && std::abs(p[1] - c.g) <= 3 && std::abs(p[2] - c.b) <= 3 && p[3] == 255;
}

/* Output size from the base size, the layout and the level's output factor, rounded up to 16
 * above the first level. */
struct size2 {
	uint32_t w, h;
};

size2 expected_size(uint32_t bw, uint32_t bh, bool mono, bool flat, int level)
{
	if (level < 0 || level > 5)
		return {0, 0};
	if (mono && bh == 2160)
		bh = 1920;
	if (mono && !flat)
		bw = bh;
	auto len = [&](uint32_t n) {
		return uint32_t(reference::size_rule(float(n), reference::levels[level].out, level > 0));
	};
	return {len(bw), len(bh)};
}

std::string erp_settings(bool mono, int level)
{
	return std::string(R"({"vformat":"erp","sformat":")") + (mono ? "mono" : "stereo") + R"(","detail":")" +
	       std::to_string(level + 1) + "\"}";
}

long resident_kib()
{
	long pages_total = 0, pages_resident = 0;
	std::ifstream("/proc/self/statm") >> pages_total >> pages_resident;
	return pages_resident * (sysconf(_SC_PAGESIZE) / 1024);
}

class lifecycle : public host_test {
protected:
	std::vector<obs_source_t *> inputs;
	std::vector<obs_source_t *> filters; /* filters[i] attached to inputs[i], or null */

	void release_sources() override
	{
		for (size_t i = 0; i < filters.size(); i++) {
			if (filters[i]) {
				obs_source_filter_remove(inputs[i], filters[i]);
				obs_source_release(filters[i]);
			}
		}
		for (obs_source_t *s : inputs)
			obs_source_release(s);
		filters.clear();
		inputs.clear();
	}
};

/* libobs destroys released sources on a task thread of its own: on a loaded machine the last
 * few instances can still be alive a tick later. Their destruction finished, what is left is
 * what the cycles kept. */
void settle()
{
	obs_host::wait_ticks(2);
	obs_wait_for_destroy_queue();
}

TEST_F(lifecycle, thousand_create_render_destroy_cycles_leave_memory_flat)
{
	constexpr uint32_t w = 128, h = 64;
	const rgb left{200, 30, 30}, right{30, 200, 30};
	inputs.push_back(obs_host::create_input("cycled", w, h));
	obs_host::set_input_picture(inputs[0], w, h, halves(w, h, left, right));
	filters.push_back(nullptr);

	long allocs_at_100 = 0, rss_at_100 = 0;
	const long rss_before = resident_kib();
	const long allocs_before = bnum_allocs();
	for (int cycle = 1; cycle <= 1000; cycle++) {
		obs_source_t *filter = obs_host::add_filter(inputs[0], erp_settings(cycle % 2 == 0, cycle % 6).c_str());
		ASSERT_NE(filter, nullptr);
		/* Every tenth instance lives through a tick and renders; the others are destroyed
		 * before or right after their first frame, with and without a vertex buffer. */
		if (cycle % 10 == 0) {
			ASSERT_TRUE(obs_host::wait_ticks(2));
			const obs_host::image out = obs_host::render(inputs[0]);
			const size2 e = expected_size(w, h, cycle % 2 == 0, false, cycle % 6);
			ASSERT_EQ(out.width, e.w) << "cycle " << cycle;
			ASSERT_EQ(out.height, e.h) << "cycle " << cycle;
			ASSERT_TRUE(near(out.at(e.h / 2, e.h / 2), left)) << "cycle " << cycle;
		} else if (cycle % 2 == 1) {
			obs_host::render(inputs[0], w, h);
		}
		obs_source_filter_remove(inputs[0], filter);
		obs_source_release(filter);
		if (cycle == 100) {
			settle();
			allocs_at_100 = bnum_allocs();
			rss_at_100 = resident_kib();
		}
	}
	settle();
	const long allocs_after = bnum_allocs();
	const long rss_after = resident_kib();
	printf("[ figures  ] libobs allocations: %ld before, %ld after 100 cycles, %ld after 1000\n", allocs_before,
	       allocs_at_100, allocs_after);
	printf("[ figures  ] resident memory: %ld KiB before, %ld KiB after 100 cycles, %ld KiB after 1000\n",
	       rss_before, rss_at_100, rss_after);
	/* libobs's own threads may hold an allocation or two at either moment; an instance that
	 * leaked even one allocation would add 900. */
	EXPECT_LE(std::labs(allocs_after - allocs_at_100), 8L) << "libobs allocations grow with the cycles";
	/* 900 more instances, each with its own effect and vertex buffer: a leak of either would
	 * show as megabytes. AddressSanitizer holds freed memory in quarantine (256 MiB), so there
	 * the resident size says nothing and only the allocation count is checked. */
#if !defined(__SANITIZE_ADDRESS__) && !LENSFOLD_CLANG_ASAN
	EXPECT_LT(rss_after - rss_at_100, 4096) << "resident memory grows with the cycles";
#endif
}

TEST_F(lifecycle, sixty_four_instances_each_draw_their_own_source)
{
	constexpr uint32_t w = 256, h = 128;
	constexpr int count = 64;
	std::vector<rgb> lefts, rights;
	for (int i = 0; i < count; i++) {
		/* Colours distinct per instance and per half. */
		lefts.push_back({uint8_t(40 + i * 3), uint8_t(220 - i * 2), 10});
		rights.push_back({10, uint8_t(30 + i * 2), uint8_t(240 - i * 3)});
		char name[32];
		snprintf(name, sizeof(name), "input %d", i);
		inputs.push_back(obs_host::create_input(name, w, h));
		obs_host::set_input_picture(inputs[i], w, h, halves(w, h, lefts[i], rights[i]));
		filters.push_back(obs_host::add_filter(inputs[i], erp_settings(i % 4 == 3, i % 6).c_str()));
		ASSERT_NE(filters[i], nullptr);
	}
	ASSERT_TRUE(obs_host::wait_ticks(3));

	for (int i = 0; i < count; i++) {
		SCOPED_TRACE(testing::Message() << "instance " << i);
		const bool mono = i % 4 == 3;
		const size2 e = expected_size(w, h, mono, false, i % 6);
		const obs_host::image out = obs_host::render(inputs[i]);
		ASSERT_EQ(out.width, e.w);
		ASSERT_EQ(out.height, e.h);
		EXPECT_TRUE(near(out.at(e.h / 2, e.h / 2), lefts[i]));
		if (!mono) {
			EXPECT_TRUE(near(out.at(e.h + e.h / 2, e.h / 2), rights[i]));
		}
	}

	/* Frame time for n instances drawn in one frame, all into one target, waited for with a
	 * read-back: expected to grow linearly with n. */
	vec4 transparent;
	vec4_zero(&transparent);
	host::readback frame;
	std::vector<uint8_t> rows;
	obs_enter_graphics();
	const bool fitted = host::fit(frame, w, h, GS_RGBA);
	for (int n : {1, 8, 16, 32, 64}) {
		if (!fitted)
			break;
		double best_ms = 1e9;
		for (int repeat = 0; repeat < 3; repeat++) {
			const auto start = std::chrono::steady_clock::now();
			host::begin_scene();
			for (int i = 0; i < n; i++) {
				if (host::begin_target(frame.target, w, h, transparent)) {
					obs_source_video_render(inputs[i]);
					host::end_target(frame.target);
				}
			}
			host::end_scene();
			host::read_rows(frame, rows);
			const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
			best_ms = std::min(best_ms, took.count());
		}
		printf("[ figures  ] %2d instances: %.2f ms per frame (%.3f ms each)\n", n, best_ms, best_ms / n);
	}
	obs_leave_graphics();
	host::release(frame);
	EXPECT_TRUE(fitted) << "no render target of " << w << " x " << h;
}

/* One filter whose world changes between frames: the size of its target (also to 0 x 0), its
 * settings, its presence on a source, the source it is on. After each change, one tick later,
 * the filter reports and draws the current state. */
TEST_F(lifecycle, follows_every_change_of_target_and_settings)
{
	const rgb a_left{220, 40, 40}, a_right{40, 220, 40};
	const rgb b_left{40, 40, 220}, b_right{220, 220, 40};
	inputs.push_back(obs_host::create_input("a", 256, 128));
	inputs.push_back(obs_host::create_input("b", 256, 128));
	filters.push_back(obs_host::add_filter(inputs[0], erp_settings(false, 0).c_str()));
	filters.push_back(nullptr);
	obs_source_t *filter = filters[0];
	ASSERT_NE(filter, nullptr);

	struct state {
		int on; /* index of the source the filter is on, -1 for none */
		uint32_t w, h;
		bool mono;
		int level;
	};
	const state steps[] = {
		{0, 256, 128, false, 0}, {0, 0, 0, false, 0},   {0, 320, 160, false, 1}, {0, 0, 0, true, 2},
		{0, 64, 32, true, 3},    {-1, 64, 32, true, 3}, {1, 512, 256, false, 4}, {1, 1, 1, false, 5},
		{0, 640, 320, false, 2}, {0, 2, 2, true, 0},    {-1, 0, 0, false, 0},    {1, 256, 128, false, 0},
	};
	int on = 0;
	for (const state &s : steps) {
		SCOPED_TRACE(testing::Message() << "on " << s.on << ", " << s.w << " x " << s.h
						<< (s.mono ? " mono" : "") << ", detail " << s.level + 1);
		for (int i = 0; i < 2; i++)
			obs_host::set_input_picture(inputs[i], s.w, s.h,
						    i == 0 ? halves(s.w, s.h, a_left, a_right)
							   : halves(s.w, s.h, b_left, b_right));
		if (s.on != on) {
			if (on >= 0)
				obs_source_filter_remove(inputs[on], filter);
			if (s.on >= 0)
				obs_source_filter_add(inputs[s.on], filter);
			on = s.on;
			filters[0] = on == 0 ? filter : nullptr;
			filters[1] = on == 1 ? filter : nullptr;
		}
		obs_host::update_filter(filter, erp_settings(s.mono, s.level).c_str());
		ASSERT_TRUE(obs_host::wait_ticks(3));

		const size2 e = s.on >= 0 ? expected_size(s.w, s.h, s.mono, false, s.level) : size2{0, 0};
		EXPECT_EQ(obs_source_get_width(filter), e.w);
		EXPECT_EQ(obs_source_get_height(filter), e.h);
		if (s.on < 0 || e.h < 32)
			continue;
		const obs_host::image out = obs_host::render(inputs[s.on]);
		ASSERT_EQ(out.width, e.w);
		ASSERT_EQ(out.height, e.h);
		EXPECT_TRUE(near(out.at(e.h / 2, e.h / 2), s.on == 0 ? a_left : b_left));
		if (!s.mono) {
			EXPECT_TRUE(near(out.at(e.h + e.h / 2, e.h / 2), s.on == 0 ? a_right : b_right));
		}
	}
	/* A filter left on no source is released here, one on a source by the fixture. */
	if (on < 0) {
		obs_source_release(filter);
		filters[0] = nullptr;
	}
}

/* Changes without waiting for a tick: the video thread ticks and renders while sizes (also
 * 0 x 0) and settings change under it. Nothing may crash; once it settles the state is exact. */
TEST_F(lifecycle, survives_changes_faster_than_the_frame_rate)
{
	const rgb left{200, 100, 20}, right{20, 100, 200};
	inputs.push_back(obs_host::create_input("jittery", 128, 64));
	filters.push_back(obs_host::add_filter(inputs[0], erp_settings(false, 0).c_str()));
	ASSERT_NE(filters[0], nullptr);

	const size2 sizes[] = {{128, 64}, {0, 0}, {96, 48}, {1, 1}, {0, 64}, {64, 0}, {200, 100}, {3, 2}};
	for (int i = 0; i < 400; i++) {
		const size2 s = sizes[i % 8];
		obs_host::set_input_picture(inputs[0], s.w, s.h, halves(s.w, s.h, left, right));
		obs_host::update_filter(filters[0], erp_settings(i % 3 == 0, (i / 3) % 8).c_str());
		if (i % 4 == 0)
			obs_host::render(inputs[0]);
		if (i % 50 == 0)
			obs_host::wait_ticks(1);
	}

	obs_host::set_input_picture(inputs[0], 128, 64, halves(128, 64, left, right));
	obs_host::update_filter(filters[0], erp_settings(false, 2).c_str());
	ASSERT_TRUE(obs_host::wait_ticks(3));
	const size2 e = expected_size(128, 64, false, false, 2);
	const obs_host::image out = obs_host::render(inputs[0]);
	ASSERT_EQ(out.width, e.w);
	ASSERT_EQ(out.height, e.h);
	EXPECT_TRUE(near(out.at(e.h / 2, e.h / 2), left));
}

} // namespace
