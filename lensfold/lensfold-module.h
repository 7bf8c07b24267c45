/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* The module handle, for finding the module's data files. */

#include <obs-module.h>

namespace lensfold {

extern obs_module_t *lensfold_module;

} // namespace lensfold
