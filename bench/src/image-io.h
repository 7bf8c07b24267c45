/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* Pictures to and from files: PNG (tools/png's encoder) for the report, raw RGB24 for ffmpeg,
 * and the few pixel operations the report needs. */

#include "scenes.h"

#include <string>

namespace image_io {

bool write_png(const std::string &path, const reference::picture &p);
bool write_rgb24(const std::string &path, const reference::picture &p);
bool read_rgb24(const std::string &path, int width, int height, reference::picture *p);

/* A rectangle of p. */
reference::picture crop(const reference::picture &p, int x, int y, int width, int height);
/* Each pixel repeated factor times in both directions, so fine detail stays visible. */
reference::picture magnify(const reference::picture &p, int factor);
/* Pictures side by side with a gap of grey between them. */
reference::picture beside(const std::vector<reference::picture> &parts, int gap);
/* Area-averaging resize of a region of p to width x height: each output pixel is the mean of
 * the input area it covers, fractional pixels weighted. */
reference::picture area_resize(const reference::picture &p, int x0, int y0, int w0, int h0, int width, int height);

} // namespace image_io
