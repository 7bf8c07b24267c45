/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* Every row of a mapping grid made from its points (a point a pixel), as a turned plan of the CPU
 * engine makes them: for the tests of the grid and of the engine. */

#include "mapping-grid.h"

#include <vector>

namespace unit {

/* A row's points and the arrays they go in. */
struct point_row {
	std::vector<double> x, y, rho;
	std::vector<uint8_t> eye, triangle;
	lensfold::grid_row_points arrays;
	explicit point_row(uint32_t width) : x(width), y(width), rho(width), eye(width), triangle(width)
	{
		arrays = {x.data(), y.data(), rho.data(), eye.data(), triangle.data()};
	}
};

inline std::vector<lensfold::remap_table_entry> rows_from_points(const lensfold::mapping_grid &g, const float *nodes)
{
	std::vector<lensfold::remap_table_entry> rows(size_t(g.width) * g.height);
	point_row here(g.width), below(g.width);
	for (uint32_t y = 0; y < g.height; y++) {
		const bool last = y + 1 == g.height;
		lensfold::mapping_grid_points(g, nodes, y, here.arrays);
		if (!last)
			lensfold::mapping_grid_points(g, nodes, y + 1, below.arrays);
		lensfold::mapping_grid_row_from_points(g, nodes, y, here.arrays, last ? nullptr : &below.arrays,
						       rows.data() + size_t(y) * g.width);
	}
	return rows;
}

} // namespace unit
