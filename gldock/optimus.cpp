/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "gldock.h"

/* Never read or written by our code; its presence in the export table is the whole point. */
uint32_t NvOptimusEnablement = 1;
