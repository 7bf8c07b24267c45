/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "sws-context.h"

extern "C" {
#include <libavutil/opt.h>
}

#include <algorithm>
#include <thread>

// Sets up a same-size pixel format conversion through options, since the thread count and
// dithering must be in place before sws_init_context; the caller owns the result.
SwsContext *make_sws_context(int width, int height, AVPixelFormat src, AVPixelFormat dst, int flags, const char *dither)
{
	SwsContext *sws = sws_alloc_context();
	if (!sws)
		return nullptr;
	av_opt_set_int(sws, "srcw", width, 0);
	av_opt_set_int(sws, "srch", height, 0);
	av_opt_set_int(sws, "src_format", src, 0);
	av_opt_set_int(sws, "dstw", width, 0);
	av_opt_set_int(sws, "dsth", height, 0);
	av_opt_set_int(sws, "dst_format", dst, 0);
	av_opt_set_int(sws, "sws_flags", flags, 0);
	// hardware_concurrency may return 0 when the count is unknown, which the clamp turns into 1;
	// 32 cores give 8.
	av_opt_set_int(sws, "threads", std::clamp<int>(int(std::thread::hardware_concurrency()), 1, 8), 0);
	if (dither)
		av_opt_set(sws, "sws_dither", dither, 0);
	if (sws_init_context(sws, nullptr, nullptr) < 0) {
		// The context exists even though its initialisation failed, so it is freed here.
		sws_freeContext(sws);
		return nullptr;
	}
	return sws;
}

int sws_matrix(AVColorSpace matrix)
{
	switch (matrix) {
	case AVCOL_SPC_BT709:
		return SWS_CS_ITU709;
	case AVCOL_SPC_FCC:
		return SWS_CS_FCC;
	case AVCOL_SPC_SMPTE240M:
		return SWS_CS_SMPTE240M;
	case AVCOL_SPC_BT2020_NCL:
	case AVCOL_SPC_BT2020_CL:
		return SWS_CS_BT2020;
	// Unspecified and RGB matrices land here too.
	default:
		return SWS_CS_ITU601;
	}
}
