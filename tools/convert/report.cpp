/*
 * Writes messages through a fixed format, so a % prints literally.
 */
#include "report.h"

#include <cstdio>

void report(const std::string &message)
{
	fprintf(stderr, "lensfold-convert: %s\n", message.c_str());
}
