/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "progress.h"

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

// The seconds are rounded before they are split, so no field can show 60: 59.6 becomes 60 and
// prints as "1:00". Hours appear from 3600 on, so 3725 prints as "1:02:05".
std::string clock_text(double seconds)
{
	const long s = long(seconds + 0.5);
	char text[32];
	if (s >= 3600)
		snprintf(text, sizeof(text), "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
	else
		snprintf(text, sizeof(text), "%ld:%02ld", s / 60, s % 60);
	return text;
}

/* A log's first line waits this long; then one each tenth of the way, or after a pause this long. */
constexpr double quiet_start_seconds = 1.0;
constexpr double line_interval_seconds = 30.0;

} // namespace

void progress_start(progress &p, bool quiet)
{
	p.shown = !quiet;
	p.lines = !isatty(STDERR_FILENO);
}

void progress_update(progress &p, size_t done, size_t total)
{
	if (!p.shown)
		return;
	const auto now = std::chrono::steady_clock::now();
	const double seconds = std::chrono::duration<double>(now - p.start).count();
	// An unknown total keeps this at 0, which avoids dividing by zero and leaves log lines to the
	// pause alone.
	const size_t tenth = total ? done * 10 / total : 0;
	if (p.lines) {
		const bool next_tenth = tenth > p.last_tenth;
		const bool pause = std::chrono::duration<double>(now - p.last_line).count() >= line_interval_seconds;
		// Recorded even when the line is held back just below, so a tenth passed within the first
		// second gets no late line of its own.
		if (next_tenth)
			p.last_tenth = tenth;
		if (seconds < quiet_start_seconds || !(next_tenth || pause))
			return;
		p.last_line = now;
	}
	const double rate = seconds > 0 ? done / seconds : 0.0;
	std::string line = "frame " + std::to_string(done);
	if (total)
		line += " of " + std::to_string(total);
	if (total && p.lines)
		line += " (" + std::to_string(done * 100 / total) + "%)";
	char figures[64];
	snprintf(figures, sizeof(figures), ", %.1f frames/s", rate);
	line += figures;
	line += ", elapsed " + clock_text(seconds);
	if (!p.engine.empty())
		line += " (" + p.engine + ")";
	// Past the total the unsigned subtraction would wrap, and a rate of 0 would divide by zero.
	// With 30 of 120 frames done in 10 s the rate is 3, so 90 / 3 shows "0:30".
	if (total && rate > 0 && done <= total)
		line += ", remaining " + clock_text((total - done) / rate);
	if (p.lines) {
		fprintf(stderr, "lensfold-convert: %s\n", line.c_str());
		return;
	}
	fprintf(stderr, "\r\033[K%s", line.c_str());
	fflush(stderr);
	p.on_screen = true;
}

void progress_clear(progress &p)
{
	if (p.on_screen)
		fprintf(stderr, "\r\033[K");
	p.on_screen = false;
}

void progress_finish(progress &p)
{
	if (p.on_screen)
		fprintf(stderr, "\n");
	p.on_screen = false;
}
