/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Draws the bundled sample: a dual-fisheye picture of the reference sample scene (a horizon
 * gradient, a grid every 15 degrees, coloured markers; see reference/scenes.h), two equidistant
 * 180-degree lens circles, round, each centred in its half of the frame and as large as fits:
 * the frame's height across for a frame twice as wide as high (the filter's default circles),
 * the half's width for a narrower frame such as UHD, where the filter's circle diameter (a
 * fraction of the height) is width / (2 height). The scene is known for every direction, so
 * what the filter makes of it can be checked by eye and by program.
 *
 * Usage: sample-dual-fisheye OUT.png [WIDTH HEIGHT]   (default 1024 x 512) */

#include "atomic-file.h"
#include "png-write.h"
#include "scenes.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool parse_size(const char *text, uint32_t *out)
{
	char *end = nullptr;
	const long v = strtol(text, &end, 10);
	if (!*text || *end || v < 2 || v > 16384)
		return false;
	*out = uint32_t(v);
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	uint32_t width = 1024, height = 512;
	if ((argc != 2 && argc != 4) ||
	    (argc == 4 && (!parse_size(argv[2], &width) || !parse_size(argv[3], &height)))) {
		fprintf(stderr, "usage: %s OUT.png [WIDTH HEIGHT]\n", argv[0]);
		return 2;
	}

	const reference::picture p = reference::sample_picture(int(width), int(height));
	const std::string error = write_file_atomically(argv[1], encode_png(p.rgba.data(), width, height));
	if (!error.empty()) {
		fprintf(stderr, "%s: cannot write %s: %s\n", argv[0], argv[1], error.c_str());
		return 1;
	}
	return 0;
}
