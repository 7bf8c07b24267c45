/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "source-info.h"
#include <obs-internal.h>

/* Points into the source itself, so it is valid only while the source lives. */
const struct obs_source_info *registered_info(obs_source_t *source)
{
	return &source->info;
}
