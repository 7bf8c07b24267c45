/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* The filter's procedures "remap_table" and "mapping_grid", which fill the plain records of
 * lensfold-remap-table.h and mapping-grid.h. */

#include "lensfold-remap-table.h"

namespace lensfold {

struct lensfold_data;
struct mapping_grid;

/* Fills r for the filter's current settings (see remap_table_request). */
void fill_remap_table(const lensfold_data *filter, remap_table_request &r);

/* Fills the grid's description for the filter's current settings and its input size (see
 * mapping-grid.h); the nodes are the caller's. */
void fill_mapping_grid(const lensfold_data *filter, mapping_grid &g);

/* Registers the procedures "remap_table" and "mapping_grid" on the filter's source; their data
 * is the record. */
void add_remap_table_proc(lensfold_data *filter);

} // namespace lensfold
