/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* The swscale contexts of the converter's colour conversions (decoded YUV to RGBA for the upload,
 * the read-back's RGBA to the encoder's YUV): FFmpeg alone, so that the colour conversion bench
 * measures the very set-up the converter runs. */

extern "C" {
#include <libswscale/swscale.h>
}

/* A context converting width x height frames from src to dst with these flags, its work sliced
 * over up to eight threads (one thread takes longer than encoding), and swscale's dithering set
 * when dither names one; its colour details are the caller's to set. Null when swscale cannot
 * make the conversion. */
SwsContext *make_sws_context(int width, int height, AVPixelFormat src, AVPixelFormat dst, int flags,
			     const char *dither = nullptr);

/* swscale's name (SWS_CS_*) for a colour matrix, the argument of sws_getCoefficients: its numbers
 * are not FFmpeg's AVColorSpace (RGB, 0, would give BT.709's coefficients); any matrix swscale has
 * no coefficients for is BT.601. */
int sws_matrix(AVColorSpace matrix);
