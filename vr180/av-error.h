#pragma once

#include <string>

/* An FFmpeg error code as text. */
std::string av_error_text(int code);
