/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

#include <string>

/* An FFmpeg error code as text. */
std::string av_error_text(int code);
