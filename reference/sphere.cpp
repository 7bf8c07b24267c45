/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "sphere.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace reference {

// Provides the sphere geometry, byte conversion and row threading; directions have x to the right,
// y up and z forward.
direction from_lon_lat(double lon, double lat)
{
	return {std::cos(lat) * std::sin(lon), std::sin(lat), std::cos(lat) * std::cos(lon)};
}

double angle_between(const direction &a, const direction &b)
{
	// The cross product's length with atan2 stays accurate at tiny angles, where acos of the dot
	// product would not.
	const double cx = a.y * b.z - a.z * b.y, cy = a.z * b.x - a.x * b.z, cz = a.x * b.y - a.y * b.x;
	return std::atan2(std::sqrt(cx * cx + cy * cy + cz * cz), a.x * b.x + a.y * b.y + a.z * b.z);
}

uint8_t to_byte(double v)
{
	return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0));
}

void parallel_rows(int rows, const std::function<void(int)> &body)
{
	const unsigned n = std::max(1u, std::thread::hardware_concurrency());
	std::atomic<int> next{0};
	std::vector<std::thread> workers;
	for (unsigned t = 0; t < n; t++)
		workers.emplace_back([&] {
			// The atomic counter gives each row to one worker; bodies run concurrently, so rows
			// must not write shared data.
			for (int r = next++; r < rows; r = next++)
				body(r);
		});
	for (std::thread &w : workers)
		w.join();
}

} // namespace reference
