/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once
/* The registered description behind a source, read from libobs's private source record.
 * Valid under the libobs build the tests are compiled against. */
#include <obs.h>
#ifdef __cplusplus
extern "C" {
#endif
const struct obs_source_info *registered_info(obs_source_t *source);
#ifdef __cplusplus
}
#endif
