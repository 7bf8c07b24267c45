#pragma once

/* The progress line on a terminal: frame N of M, frames per second, elapsed and remaining time. */

#include <chrono>
#include <cstddef>
#include <string>

struct progress {
	bool shown = false;
	bool on_screen = false;
	std::string engine; /* what resamples the frames, ahead of the figures when set: "cpu engine" */
	std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

/* Redraws the line after done of total frames (total 0: unknown). */
void progress_update(progress &p, size_t done, size_t total);
/* Clears the line before other output shares the terminal. */
void progress_clear(progress &p);
/* Leaves the last line standing. */
void progress_finish(progress &p);
