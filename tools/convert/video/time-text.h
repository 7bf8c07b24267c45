/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

#include <cstdint>
#include <string>

extern "C" {
#include <libavutil/rational.h>
}

/* Times in the converter's messages, each kept in the form its messages have always had. */

/* "12.345 s": a time in time_base with a fixed number of decimals. */
std::string seconds_text(int64_t t, AVRational time_base, int decimals);

/* "1.25 s", "2.0 s": microseconds to the microsecond, trailing zeros dropped; how the ranges a
 * user typed (--from, --to) are echoed. */
std::string short_seconds_text(int64_t us);
