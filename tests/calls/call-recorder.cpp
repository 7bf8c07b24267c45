/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "call-recorder.h"
#include "call-trace.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <sstream>

namespace calls {

namespace {

// Keeps one log of traced calls for the whole process, and a set of function names marked to fail.
// lensfold_calls_record appends to the log from whichever thread makes the call and wakes
// wait_for; the queries hand back copies, so callers can walk them without the lock. This mutex
// guards both the log and the set.
std::mutex mutex;
std::condition_variable recorded_cv;
std::vector<call> recorded;
std::set<std::string> failing;

} // namespace

void clear()
{
	std::lock_guard<std::mutex> lock(mutex);
	// The names in failing stay set; only set_failing with false takes one out.
	recorded.clear();
}

std::vector<call> all()
{
	std::lock_guard<std::mutex> lock(mutex);
	return recorded;
}

std::vector<call> on_this_thread()
{
	std::lock_guard<std::mutex> lock(mutex);
	std::vector<call> mine;
	for (const call &c : recorded)
		if (c.thread == std::this_thread::get_id())
			mine.push_back(c);
	return mine;
}

// A matching call already in the log returns true at once, so clear() first to wait for a new one.
// False after ten seconds without a match.
bool wait_for(const std::string &function)
{
	std::unique_lock<std::mutex> lock(mutex);
	return recorded_cv.wait_for(lock, std::chrono::seconds(10), [&] {
		return std::any_of(recorded.begin(), recorded.end(),
				   [&](const call &c) { return c.function == function; });
	});
}

void set_failing(const std::string &function, bool fail)
{
	std::lock_guard<std::mutex> lock(mutex);
	if (fail)
		failing.insert(function);
	else
		failing.erase(function);
}

std::string describe(const std::vector<call> &sequence)
{
	std::ostringstream out;
	for (const call &c : sequence) {
		out << "  " << c.function;
		if (c.has_name)
			out << " \"" << c.name << "\"";
		out << "\n";
	}
	return out.str();
}

std::vector<std::string> functions(const std::vector<call> &sequence)
{
	std::vector<std::string> names;
	for (const call &c : sequence)
		names.push_back(c.function);
	return names;
}

} // namespace calls

extern "C" void lensfold_calls_record(const traced_call *traced)
{
	calls::call c;
	c.function = traced->function;
	// Keeps a null name apart from an empty one, which describe() prints as "".
	c.has_name = traced->name != nullptr;
	if (traced->name)
		c.name = traced->name;
	c.object = traced->object;
	c.result = traced->result;
	c.values[0] = traced->values[0];
	c.values[1] = traced->values[1];
	for (int i = 0; i < 3; i++)
		c.numbers[i] = traced->numbers[i];
	c.returned = traced->returned;
	c.thread = std::this_thread::get_id();

	{
		// The entry is filled in before locking, so other threads wait only for the append.
		std::lock_guard<std::mutex> lock(calls::mutex);
		calls::recorded.push_back(std::move(c));
	}
	// Wakes every waiter, as each may be waiting for a different function.
	calls::recorded_cv.notify_all();
}

extern "C" bool lensfold_calls_should_fail(const char *function)
{
	std::lock_guard<std::mutex> lock(calls::mutex);
	return calls::failing.count(function) != 0;
}
