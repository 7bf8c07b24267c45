/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Draws the frames of a hand-held stereo fisheye clip of the reference model's scene with depth,
 * for the converter's stabilisation tests: one line of PATH per frame, "yaw pitch roll x y z r",
 * the camera's orientation in degrees (the reference model's turn) and a ball moving through
 * (metres; r 0 for none). Writes the frames to stdout as raw RGB24 for ffmpeg.
 *
 * Usage: lensfold-shaky-clip WIDTH HEIGHT FOV PATH */

#include "stereo-scene.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char **argv)
{
	if (argc != 5) {
		fprintf(stderr, "usage: %s WIDTH HEIGHT FOV PATH\n", argv[0]);
		return 2;
	}
	reference::stereo_rig rig;
	rig.width = atoi(argv[1]);
	rig.height = atoi(argv[2]);
	rig.fov_degrees = atof(argv[3]);
	FILE *path = fopen(argv[4], "r");
	if (!path) {
		fprintf(stderr, "cannot read %s\n", argv[4]);
		return 1;
	}
	std::vector<uint8_t> rgb(size_t(rig.width) * rig.height * 3);
	reference::lens_turn &c = rig.camera;
	while (fscanf(path, "%lf %lf %lf %lf %lf %lf %lf", &c.yaw, &c.pitch, &c.roll, &rig.mover_x, &rig.mover_y,
		      &rig.mover_z, &rig.mover_radius) == 7) {
		const reference::picture p = reference::stereo_fisheye(rig);
		for (size_t i = 0; i < size_t(p.width) * p.height; i++)
			for (int k = 0; k < 3; k++)
				rgb[3 * i + k] = p.rgba[4 * i + k];
		if (fwrite(rgb.data(), 1, rgb.size(), stdout) != rgb.size())
			return 1;
		rig.noise_seed++;
	}
	fclose(path);
	return 0;
}
