/*
 * Keeps one status line on stderr, redrawn in place; on_screen records that it stands there, so
 * clearing or finishing with nothing drawn writes nothing.
 */
#include "progress.h"

#include <cstdio>
#include <string>

namespace {

std::string clock_text(double seconds)
{
	// Rounding comes before the split so that it carries into minutes: 59.6 gives 1:00, not 0:60.
	const long s = long(seconds + 0.5);
	char text[32];
	if (s >= 3600)
		snprintf(text, sizeof(text), "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
	else
		snprintf(text, sizeof(text), "%ld:%02ld", s / 60, s % 60);
	return text;
}

} // namespace

void progress_update(progress &p, size_t done, size_t total)
{
	if (!p.shown)
		return;
	const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - p.start).count();
	const double rate = seconds > 0 ? done / seconds : 0.0;
	std::string line = "frame " + std::to_string(done);
	if (total)
		line += " of " + std::to_string(total);
	char figures[64];
	snprintf(figures, sizeof(figures), ", %.1f frames/s", rate);
	line += figures;
	line += ", elapsed " + clock_text(seconds);
	if (!p.engine.empty())
		line += " (" + p.engine + ")";
	// The subtraction is unsigned and would wrap if done passed total; a zero rate would divide by
	// zero.
	if (total && rate > 0 && done <= total)
		line += ", remaining " + clock_text((total - done) / rate);
	// Erasing to the line's end leaves no remains of a longer previous line.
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
