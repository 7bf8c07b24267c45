/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* The test side of the traced module: every call its wrappers report, in order, with the
 * thread that made it. */

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace calls {

struct call {
	std::string function;
	std::string name; /* parameter, technique, file or message; empty when none */
	bool has_name = false;
	const void *object = nullptr;
	const void *result = nullptr;
	float values[2] = {};
	int64_t numbers[3] = {};
	int64_t returned = 0;
	std::thread::id thread;
};

void clear();
std::vector<call> all();
/* The calls made on the calling thread: one render's calls, without the video thread's ticks. */
std::vector<call> on_this_thread();

/* Waits until a call of this function has been recorded since the last clear(), as long as
 * wait_ticks waits for ticks. For calls that libobs makes on its own threads (destroy). */
bool wait_for(const std::string &function);

/* Makes the wrapper of gs_vertexbuffer_create, gs_texture_create or gs_texrender_get_texture
 * return null. */
void set_failing(const std::string &function, bool failing);

/* "function" or "function name" for each call: a readable trace for failure messages. */
std::string describe(const std::vector<call> &sequence);
std::vector<std::string> functions(const std::vector<call> &sequence);

} // namespace calls
