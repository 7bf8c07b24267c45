/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "orientation.h"

#include <cmath>

namespace lensfold {

orientation_matrix matrix_product(const orientation_matrix &a, const orientation_matrix &b)
{
	// Starts at zero, since the loop below adds into each element.
	orientation_matrix r{};
	for (int i = 0; i < 3; i++)
		for (int j = 0; j < 3; j++)
			for (int k = 0; k < 3; k++)
				r[i][j] += a[i][k] * b[k][j];
	return r;
}

orientation_matrix orientation_of(double yaw, double pitch, double roll)
{
	// Angles are in radians. With x right, y up and z ahead, a positive pitch takes straight ahead
	// (0, 0, 1) to (0, sp, cp), upwards; a positive yaw takes it to (sy, 0, cy), to the right.
	const double cy = std::cos(yaw), sy = std::sin(yaw);
	const double cp = std::cos(pitch), sp = std::sin(pitch);
	const double cr = std::cos(roll), sr = std::sin(roll);
	const orientation_matrix ry = {{{cy, 0, sy}, {0, 1, 0}, {-sy, 0, cy}}};
	const orientation_matrix rx = {{{1, 0, 0}, {0, cp, sp}, {0, -sp, cp}}};
	const orientation_matrix rz = {{{cr, -sr, 0}, {sr, cr, 0}, {0, 0, 1}}};
	return matrix_product(matrix_product(ry, rx), rz);
}

} // namespace lensfold
