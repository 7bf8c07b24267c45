/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* Progress of a conversion: on a terminal one line redrawn in place (frame N of M, frames per
 * second, elapsed and remaining time); into a log (stderr not a terminal) the same figures as a
 * line of their own each tenth of the way and every 30 seconds, once the run has lasted a second,
 * so that a short run's log stays clean. */

#include <chrono>
#include <cstddef>
#include <string>

struct progress {
	bool shown = false;
	bool on_screen = false;
	bool lines = false; /* log lines instead of the redrawn line */
	std::string engine; /* what resamples the frames, ahead of the figures when set: "cpu engine" */
	std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
	std::chrono::steady_clock::time_point last_line = start;
	size_t last_tenth = 0;
};

/* Progress shown unless quiet, as a line redrawn on a terminal or log lines elsewhere. */
void progress_start(progress &p, bool quiet);
/* Redraws the line after done of total frames (total 0: unknown), or writes a log line when due. */
void progress_update(progress &p, size_t done, size_t total);
/* Clears the line before other output shares the terminal. */
void progress_clear(progress &p);
/* Leaves the last line standing. */
void progress_finish(progress &p);
