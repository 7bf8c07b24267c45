/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* Fixed numbers of the filter, with the reason for each odd one. */

#include <bit>
#include <cstdint>

namespace lensfold_constants {

/* The version the module reports to libobs (obs_module_ver): 19.0.2, packed major << 24 |
 * minor << 16 | patch. It is not the level of the API the filter calls, which is libobs 28's
 * (source colour spaces, obs_source_get_color_space, gs_get_color_space): the filter needs
 * libobs 28 or later. */
constexpr uint32_t module_api_version = 0x13000002;

/* The float nearest pi. Angles are converted as degrees * pi / 180 in single precision,
 * multiply first, so that stored radians are bit-for-bit reproducible. */
constexpr float pi = 3.1415927f;

/* The float nearest one third (0.3333333433), the core share of detail levels "5" and "6". */
constexpr float one_third = std::bit_cast<float>(0x3EAAAAABu);
static_assert(one_third == 1.0f / 3.0f);

/* Output factors of levels "4"/"5" and "6": exact binary fractions, not 2/3 or 0.57. */
constexpr float forty_three_64ths = std::bit_cast<float>(0x3F2C0000u);
static_assert(forty_three_64ths == 43.0f / 64.0f);
constexpr float seventy_three_128ths = std::bit_cast<float>(0x3F120000u);
static_assert(seventy_three_128ths == 73.0f / 128.0f);

/* Output lengths of every level but the first are rounded up to a multiple of 16, which
 * video encoders' macroblocks want. */
constexpr int32_t output_alignment = 16;

/* In mono a UHD picture (2160 lines) counts as 1920 lines, so that one eye of a 3840-wide
 * side-by-side frame comes out square at 1920 x 1920. */
constexpr int32_t uhd_height = 2160;
constexpr int32_t mono_uhd_eye_height = 1920;

/* Value of the legacy "g_fov" frame parameters: the float 0x3F8E147B. */
constexpr float legacy_frame_fov = std::bit_cast<float>(0x3F8E147Bu);
static_assert(legacy_frame_fov == 1.11f);

} // namespace lensfold_constants
