/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* The first picture of an input, decoded as its conversion decodes it: a still by libobs, a
 * video by the converter's reader. For what measures the input instead of converting it. */

#include <cstdint>
#include <string>
#include <vector>

/* A still, as libobs decodes it for a conversion. Reports what goes wrong (and a warning for
 * damage allowed); returns an exit status. */
int read_input_picture(const std::string &path, bool allow_damaged, std::vector<uint8_t> &rgba, uint32_t &width,
		       uint32_t &height);

/* The first frame of a video. Reports what goes wrong (and a warning for damage allowed);
 * returns an exit status. */
int first_video_frame(const std::string &path, bool allow_damaged, std::vector<uint8_t> &rgba, uint32_t &width,
		      uint32_t &height);
