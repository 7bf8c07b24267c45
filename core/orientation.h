/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* A lens's orientation from its yaw, pitch and roll: the filter's turn of an eye and the eye
 * alignment's fit both compose it here, so that what the alignment solves for is the very
 * rotation the filter draws. */

#include <array>

namespace lensfold {

using orientation_matrix = std::array<std::array<double, 3>, 3>;

/* a b, the rotation b then a. */
orientation_matrix matrix_product(const orientation_matrix &a, const orientation_matrix &b);

/* R = Ry(yaw) Rx(pitch) Rz(roll) (radians), mapping an eye direction to the lens direction it
 * shows. */
orientation_matrix orientation_of(double yaw, double pitch, double roll);

} // namespace lensfold
