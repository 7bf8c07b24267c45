/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* The converter's messages: one line each on stderr, after the program's name. Warnings and
 * notices say so at their start ("warning: ", "notice: "). */

#include <string>

void report(const std::string &message);

/* Put before each message from then on ("segment 2 of 3 (clip.mp4 from 10.0 s to 20.0 s): "). */
void set_report_prefix(const std::string &text);
