/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* The settings table read from a libobs settings object: what the plug-in, the recording module
 * and the converter ask of the filter's stored settings. The table itself (settings-table.h)
 * knows no libobs. */

#include "settings-table.h"

#include <obs-data.h>

namespace lensfold {

/* The input format and layout of a settings object, as layout_of(vformat, sformat). */
input_layout layout_of(obs_data_t *settings);

} // namespace lensfold
