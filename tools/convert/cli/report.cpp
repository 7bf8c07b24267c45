/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "report.h"

#include <cstdio>

namespace {

std::string prefix; /* what a part of --jobs is, before each of its messages */

} // namespace

void report(const std::string &message)
{
	fprintf(stderr, "lensfold-convert: %s%s\n", prefix.c_str(), message.c_str());
}

void set_report_prefix(const std::string &text)
{
	prefix = text;
}
