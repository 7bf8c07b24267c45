/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

#include <stdio.h>

/* Writes the warning line to `out` unless `vendor` names NVIDIA in exactly that letter case. */
void warn_unless_nvidia(FILE *out, const char *vendor);
