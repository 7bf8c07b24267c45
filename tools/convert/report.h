#pragma once

/* The converter's messages: one line each on stderr, after the program's name. Warnings and
 * notices say so at their start ("warning: ", "notice: "). */

#include <string>

void report(const std::string &message);
