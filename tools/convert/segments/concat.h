/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* Joining segments of one conversion (--from, --to) into one video without re-encoding: every
 * packet copied as it is, at its own time, the VR180 metadata written once. Segments that do not
 * continue one another are refused: other codec settings, frame size or streams, times that
 * overlap or leave frames out. */

#include "options.h"

#include <string>
#include <vector>

/* Joins the segments in their order into output (an atomic write). Returns an exit status
 * (exit_input for segments that do not fit together) and the reason. */
int join_segments(const std::vector<std::string> &segments, const std::string &output, std::string &error,
		  const std::vector<std::string> &names = {});

/* --concat: the segments named by opts.concat (a list file, "-" for stdin, or the segments) into
 * opts.output; reports on stderr, prints the output's name. Returns the exit status. */
int concat_segments(const convert_options &opts);
