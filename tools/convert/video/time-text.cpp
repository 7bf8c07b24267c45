/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "time-text.h"

#include <cstdio>

// Turns times into text in seconds, rounded by snprintf.
std::string seconds_text(int64_t t, AVRational time_base, int decimals)
{
	char text[48];
	snprintf(text, sizeof(text), "%.*f s", decimals, double(t) * av_q2d(time_base));
	return text;
}

std::string short_seconds_text(int64_t us)
{
	char text[48];
	snprintf(text, sizeof(text), "%.6f", double(us) / 1e6);
	std::string s = text;
	// The decimal point stops this loop: 2000000 gives "2.000000", then "2.", then "2.0".
	while (s.back() == '0')
		s.pop_back();
	if (s.back() == '.')
		s += '0';
	return s + " s";
}
