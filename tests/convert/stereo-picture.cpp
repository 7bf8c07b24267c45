/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Draws a stereo fisheye picture of the reference model's scene with depth for the converter's
 * --align-eyes tests: the right lens turned by YAW PITCH ROLL degrees against the left. Prints
 * the circle diameter (a fraction of the height) the picture's circles have.
 *
 * Usage: lensfold-stereo-picture OUT.png WIDTH HEIGHT YAW PITCH ROLL */

#include "png-write.h"
#include "stereo-scene.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
	if (argc != 7) {
		fprintf(stderr, "usage: %s OUT.png WIDTH HEIGHT YAW PITCH ROLL\n", argv[0]);
		return 2;
	}
	reference::stereo_rig rig;
	rig.width = atoi(argv[2]);
	rig.height = atoi(argv[3]);
	rig.right_turn = {atof(argv[4]), atof(argv[5]), atof(argv[6])};
	const reference::picture p = reference::stereo_fisheye(rig);
	const std::vector<uint8_t> png = encode_png(p.rgba.data(), uint32_t(p.width), uint32_t(p.height));
	FILE *f = fopen(argv[1], "wb");
	if (!f || fwrite(png.data(), 1, png.size(), f) != png.size() || fclose(f) != 0) {
		fprintf(stderr, "cannot write %s\n", argv[1]);
		return 1;
	}
	printf("%.6f\n", reference::stereo_circle_diameter(rig));
	return 0;
}
