/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

#include <stdint.h>
#include <time.h>

/* Converts a real-time clock reading to whole microseconds since the epoch. Goes through a
   signed count of 100-nanosecond ticks, the unit our timestamps are defined in, so that tick
   counts 10n to 10n + 9 all give n and times before 1970 truncate toward zero. */
static inline int64_t microseconds_from_timespec(const struct timespec *ts)
{
	const int64_t ticks = (int64_t)ts->tv_sec * 10000000 + ts->tv_nsec / 100;
	return ticks / 10;
}
