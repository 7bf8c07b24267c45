/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "gldock.h"
#include "clock.h"

int64_t timeMicroseconds(void)
{
	/* CLOCK_REALTIME, not CLOCK_MONOTONIC: callers want wall-clock timestamps, so setting the
	   system clock back makes later results smaller. */
	struct timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	return microseconds_from_timespec(&ts);
}
