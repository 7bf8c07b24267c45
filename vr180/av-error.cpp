/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "av-error.h"

extern "C" {
#include <libavutil/error.h>
}

// Has av_strerror describe the code in a stack buffer, returned as a string.
std::string av_error_text(int code)
{
	char text[AV_ERROR_MAX_STRING_SIZE] = {};
	av_strerror(code, text, sizeof(text));
	return text;
}
