#pragma once

/* The filter's procedure "remap_table", which fills the plain records of lensfold-remap-table.h. */

#include "lensfold-remap-table.h"

namespace lensfold {

struct lensfold_data;

/* Fills r for the filter's current settings (see remap_table_request). */
void fill_remap_table(const lensfold_data *filter, remap_table_request &r);

/* Registers the procedure "remap_table" on the filter's source; its data is the record. */
void add_remap_table_proc(lensfold_data *filter);

} // namespace lensfold
