/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Runs the settings fuzz body over every file of the given corpus directories, without
 * libFuzzer, so that any compiler's build replays the seeds and every input a fuzz run once
 * found. Exits non-zero when an input breaks an invariant (abort) or none was found, and when
 * libobs is left with live allocations after shutdown. */

#include "settings-fuzz.h"

#include <util/bmem.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char **argv)
{
	if (!settings_fuzz_init())
		return 1;

	size_t count = 0;
	for (int i = 1; i < argc; i++) {
		for (const auto &entry : std::filesystem::directory_iterator(argv[i])) {
			if (!entry.is_regular_file())
				continue;
			std::ifstream file(entry.path(), std::ios::binary);
			const std::vector<char> bytes((std::istreambuf_iterator<char>(file)),
						      std::istreambuf_iterator<char>());
			settings_fuzz_one(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
			count++;
		}
	}

	settings_fuzz_shutdown();
	const long left = bnum_allocs();
	printf("replayed %zu inputs, %ld libobs allocations left\n", count, left);
	return count > 0 && left == 0 ? 0 : 1;
}
