/* SPDX-License-Identifier: GPL-2.0-or-later */
/* gldock's clock from eight threads at once, built with ThreadSanitizer: the clock keeps no
 * state, so any report is a fault. Each reading lies between the wall-clock times taken around
 * the run (the clock is the real-time one, which can be set back, so no order is asserted). */

#include "gldock.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

int64_t system_microseconds()
{
	using namespace std::chrono;
	return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace

int main()
{
	constexpr int thread_count = 8;
	constexpr int readings = 20000;
	std::vector<int64_t> lowest(thread_count), highest(thread_count);

	const int64_t before = system_microseconds();
	std::vector<std::thread> threads;
	for (int t = 0; t < thread_count; t++) {
		threads.emplace_back([t, &lowest, &highest] {
			int64_t lo = INT64_MAX, hi = INT64_MIN;
			for (int i = 0; i < readings; i++) {
				const int64_t now = timeMicroseconds();
				lo = now < lo ? now : lo;
				hi = now > hi ? now : hi;
			}
			lowest[t] = lo;
			highest[t] = hi;
		});
	}
	for (std::thread &t : threads)
		t.join();
	const int64_t after = system_microseconds();

	int failures = 0;
	for (int t = 0; t < thread_count; t++) {
		/* One microsecond of slack for the truncation to whole microseconds on either side. */
		if (lowest[t] < before - 1 || highest[t] > after + 1) {
			fprintf(stderr, "thread %d: readings %lld to %lld outside %lld to %lld\n", t,
				static_cast<long long>(lowest[t]), static_cast<long long>(highest[t]),
				static_cast<long long>(before), static_cast<long long>(after));
			failures++;
		}
	}
	printf("%d threads x %d readings: %d failed\n", thread_count, readings, failures);
	return failures == 0 ? 0 : 1;
}
