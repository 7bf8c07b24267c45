/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* Tests against the traced module: one libobs per test with lensfold-traced loaded, a test
 * input with the filter on it, and the filter's own calls during one render, written as one
 * line per call ("gs_effect_set_float g_w 1920") so that whole sequences compare at once. */

#include "call-recorder.h"
#include "host-fixture.h"
#include "lensfold.h"
#include "lensfold-mesh.h"

#include <cstdio>
#include <string>
#include <vector>

using namespace lensfold;

namespace calls {

/* Exact: nine significant digits give every float back bit for bit. */
inline std::string number(float v)
{
	char text[32];
	snprintf(text, sizeof(text), "%.9g", double(v));
	return text;
}

inline std::string line(const call &c)
{
	std::string s = c.function;
	auto add = [&s](const std::string &part) {
		s += " " + part;
	};
	if (c.function == "gs_effect_set_float") {
		add(c.name);
		add(number(c.values[0]));
	} else if (c.function == "gs_effect_set_vec2") {
		add(c.name);
		add(number(c.values[0]));
		add(number(c.values[1]));
	} else if (c.function == "gs_effect_set_texture" || c.function == "gs_effect_get_param_by_name" ||
		   c.function == "gs_effect_get_technique") {
		add(c.name);
	} else if (c.function == "gs_draw") {
		add(std::to_string(c.numbers[0]));
		add(std::to_string(c.numbers[1]));
		add(std::to_string(c.numbers[2]));
	} else if (c.function == "obs_source_process_filter_begin") {
		add(std::to_string(c.numbers[0]));
		add(std::to_string(c.numbers[1]));
		add(c.returned ? "-> true" : "-> false");
	} else if (c.function == "gs_vertexbuffer_create") {
		add("flags " + std::to_string(c.numbers[0]));
		add("num " + std::to_string(c.numbers[1]));
		add(c.result ? "-> buffer" : "-> null");
	} else if (c.function == "gs_technique_begin") {
		add("-> " + std::to_string(c.returned));
	} else if (c.function == "gs_technique_begin_pass") {
		add(std::to_string(c.numbers[0]));
	} else if (c.function == "gs_load_indexbuffer") {
		add(c.object ? "buffer" : "null");
	} else if (c.function == "gs_texrender_get_texture") {
		add(c.result ? "-> texture" : "-> null");
	} else if (c.function == "blog") {
		add(std::to_string(c.numbers[0]));
		add(c.name);
	}
	return s;
}

inline std::vector<std::string> lines(const std::vector<call> &sequence)
{
	std::vector<std::string> out;
	for (const call &c : sequence)
		out.push_back(line(c));
	return out;
}

inline std::string set_float(const char *name, float v)
{
	return std::string("gs_effect_set_float ") + name + " " + number(v);
}

inline std::string set_vec2(const char *name, float x, float y)
{
	return std::string("gs_effect_set_vec2 ") + name + " " + number(x) + " " + number(y);
}

inline std::string draw(int start)
{
	return "gs_draw 3 " + std::to_string(start) + " 54"; /* GS_TRIS, 54 vertices */
}

/* Angles as the filter keeps them: degrees * pi / 180 in single precision, multiplied first. */
inline float radians(float degrees)
{
	return degrees * 3.1415927f / 180.0f;
}

struct eye {
	float scale_x, scale_y, offset_x, offset_y;
	float fov_degrees;
};

struct frame {
	uint32_t width, height; /* the target's base size */
	const char *technique;
	float rotation_degrees;
	std::vector<eye> eyes; /* in drawing order; the first one is drawn from vertex 0 */
	size_t passes = 1;
	bool creates_buffer = true; /* the instance's first rendered frame */
};

/* Every call of one successful frame, from what the frame is to show. */
inline std::vector<std::string> expected_frame(const frame &f)
{
	const float half_width = float(f.width / 2);
	const float height = float(f.height);
	const float g_fov = 1.11f;

	/* GS_RGBA (3), OBS_NO_DIRECT_RENDERING (0) */
	std::vector<std::string> calls = {"obs_source_process_filter_begin 3 0 -> true"};
	if (f.creates_buffer)
		calls.push_back("gs_vertexbuffer_create flags " + std::to_string(GS_DYNAMIC) + " num 108 -> buffer");
	calls.insert(calls.end(), {"obs_filter_get_target", "obs_source_get_base_width", "obs_source_get_base_height"});
	for (const std::string suffix : {"", "_2"}) {
		calls.push_back(set_float(("g_sfx" + suffix).c_str(), 0.0f));
		calls.push_back(set_float(("g_sfy" + suffix).c_str(), 0.0f));
		calls.push_back(set_float(("g_w" + suffix).c_str(), half_width));
		calls.push_back(set_float(("g_h" + suffix).c_str(), height));
		calls.push_back(set_float(("g_fov" + suffix).c_str(), g_fov));
		calls.push_back(set_float(("g_rotate" + suffix).c_str(), 0.0f));
	}
	calls.insert(calls.end(), {
					  "gs_vertexbuffer_get_data",
					  "gs_texrender_get_texture -> texture",
					  std::string("gs_effect_get_technique ") + f.technique,
					  "gs_effect_get_param_by_name image",
					  "gs_effect_set_texture image",
					  "gs_technique_begin -> " + std::to_string(f.passes),
				  });
	for (size_t pass = 0; pass < f.passes; pass++) {
		calls.insert(calls.end(), {
						  "gs_technique_begin_pass " + std::to_string(pass),
						  "gs_vertexbuffer_flush",
						  "gs_load_vertexbuffer",
						  "gs_load_indexbuffer null",
						  set_float("rotation_radians", radians(f.rotation_degrees)),
					  });
		int start = 0;
		for (const eye &e : f.eyes) {
			calls.push_back(set_vec2("uv_scale", e.scale_x, e.scale_y));
			calls.push_back(set_vec2("uv_offset", e.offset_x, e.offset_y));
			calls.push_back(set_float("fov_radians", radians(e.fov_degrees)));
			calls.push_back(draw(start));
			start += 54;
		}
		calls.push_back("gs_technique_end_pass");
	}
	calls.push_back("gs_technique_end");
	return calls;
}

/* The default circles (centres 0.25 and 0.75 at half height, diameter 1) at a 180-degree field. */
inline const std::vector<eye> default_fisheye_eyes = {{0.5f, 1.0f, 0.25f, 0.5f, 180.0f},
						      {0.5f, 1.0f, 0.75f, 0.5f, 180.0f}};

} // namespace calls

class calls_test : public filtered_input_test {
protected:
	/* The data directory the traced module loads its effect from. */
	virtual std::string data_dir() { return LENSFOLD_DATA_DIR; }

	obs_host::options host_options() override
	{
		obs_host::options opts;
		opts.module_path = LENSFOLD_TRACED_MODULE_PATH;
		opts.data_path = data_dir();
		return opts;
	}

	void TearDown() override
	{
		calls::set_failing("gs_vertexbuffer_create", false);
		calls::set_failing("gs_texrender_get_texture", false);
		host_test::TearDown();
	}

	/* The filter's own calls while the input renders once. The render size is the test's
	 * canvas, not the filter's output: the calls do not depend on it. */
	std::vector<calls::call> render_once(obs_source_t *source = nullptr)
	{
		calls::clear();
		obs_host::render(source ? source : input.Get(), 64, 64);
		return calls::on_this_thread();
	}
};
