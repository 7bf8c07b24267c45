/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* Inside the library: start() registers the picture source type with its options. */

#include "host.h"

namespace host {

void register_picture(const options &opts);

} // namespace host
