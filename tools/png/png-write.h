/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* A small PNG encoder over zlib: 8-bit RGBA pictures, stored as RGB when every pixel is opaque. */

#include <cstdint>
#include <vector>

/* Encodes width x height RGBA pixels (row 0 at the top, straight alpha) as a PNG file image. */
std::vector<uint8_t> encode_png(const uint8_t *rgba, uint32_t width, uint32_t height);
