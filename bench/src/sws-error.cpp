/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The converter's two colour conversions (decoded YUV to RGBA for the upload, the read-back's RGBA to
 * the encoder's YUV) with candidate swscale flags against the exact ones: the largest and the mean
 * difference in code values on real frames and on a zone plate, at 8 and 10 bits, and the time of
 * one conversion (CPU time of all its threads) with the threads the converter gives swscale. Prints one JSON object per case.
 *
 * usage: lensfold-sws-error VIDEO [VIDEO ...]   (the first decoded frame of each; 8 or 10 bits)
 */

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "sws-context.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

struct flag_set {
	const char *name;
	int flags;
	/* "none" keeps swscale off its unscaled YUV to RGB shortcut, which repeats each chroma
	 * sample instead of interpolating it (its only condition besides SWS_ACCURATE_RND). */
	const char *dither = "auto";
};

constexpr int exact_in = SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP;
constexpr int exact_out = SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP;

const flag_set in_candidates[] = {
	{"bicubic+full_chroma_int+full_chroma_inp", SWS_BICUBIC | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP},
	{"bicubic+full_chroma_int", SWS_BICUBIC | SWS_FULL_CHR_H_INT},
	{"bilinear+full_chroma_int", SWS_BILINEAR | SWS_FULL_CHR_H_INT},
	{"bicubic+accurate_rnd", SWS_BICUBIC | SWS_ACCURATE_RND},
	{"bicubic", SWS_BICUBIC},
	{"bicubic+full_chroma_int+full_chroma_inp, no dither", SWS_BICUBIC | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP,
	 "none"},
	{"bicubic+full_chroma_int, no dither", SWS_BICUBIC | SWS_FULL_CHR_H_INT, "none"},
	{"bilinear+full_chroma_int+full_chroma_inp, no dither", SWS_BILINEAR | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP,
	 "none"},
};
const flag_set out_candidates[] = {
	{"bicubic+full_chroma_inp", SWS_BICUBIC | SWS_FULL_CHR_H_INP},
	{"bicubic+accurate_rnd", SWS_BICUBIC | SWS_ACCURATE_RND},
	{"bicubic", SWS_BICUBIC},
	{"bilinear+full_chroma_inp", SWS_BILINEAR | SWS_FULL_CHR_H_INP},
};

/* The converter's own contexts, BT.709 at limited range on the YUV side. */
SwsContext *make(int w, int h, AVPixelFormat src, AVPixelFormat dst, int flags, bool to_rgba,
		 const char *dither = "auto")
{
	SwsContext *sws = make_sws_context(w, h, src, dst, flags, dither);
	if (!sws) {
		fprintf(stderr, "sws_init_context failed\n");
		exit(1);
	}
	const int *bt709 = sws_getCoefficients(SWS_CS_ITU709);
	const int *srgb = sws_getCoefficients(SWS_CS_DEFAULT);
	if (to_rgba)
		sws_setColorspaceDetails(sws, bt709, 0, srgb, 1, 0, 1 << 16, 1 << 16);
	else
		sws_setColorspaceDetails(sws, srgb, 1, bt709, 0, 0, 1 << 16, 1 << 16);
	return sws;
}

AVFrame *blank(int w, int h, AVPixelFormat f)
{
	AVFrame *frame = av_frame_alloc();
	frame->format = f;
	frame->width = w;
	frame->height = h;
	av_frame_get_buffer(frame, 0);
	return frame;
}

double cpu_ms()
{
	timespec t;
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
	return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

/* The median CPU time (all of swscale's threads) of one conversion: on a shared machine the wall
 * time of a threaded conversion says more about the other processes than about the flags. */
double convert_ms(SwsContext *sws, AVFrame *dst, const AVFrame *src, int runs)
{
	std::vector<double> ms;
	for (int i = 0; i < runs; i++) {
		const double t0 = cpu_ms();
		av_frame_make_writable(dst);
		if (sws_scale_frame(sws, dst, src) < 0) {
			fprintf(stderr, "sws_scale_frame failed\n");
			exit(1);
		}
		ms.push_back(cpu_ms() - t0);
	}
	std::sort(ms.begin(), ms.end());
	return ms[ms.size() / 2];
}

struct difference {
	int max = 0;
	double mean = 0;
	double over_one = 0; /* share of samples more than one code value off */
};

/* Over the planes of two frames of one format: every sample, RGB without alpha. */
difference compare(const AVFrame *a, const AVFrame *b)
{
	const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(AVPixelFormat(a->format));
	const bool rgba = d->flags & AV_PIX_FMT_FLAG_RGB;
	const bool wide = d->comp[0].depth > 8;
	difference out;
	double sum = 0, over = 0, count = 0;
	for (int p = 0; p < (rgba ? 1 : 3); p++) {
		const int w = p ? AV_CEIL_RSHIFT(a->width, d->log2_chroma_w) : a->width;
		const int h = p ? AV_CEIL_RSHIFT(a->height, d->log2_chroma_h) : a->height;
		for (int y = 0; y < h; y++) {
			const uint8_t *ra = a->data[p] + size_t(y) * a->linesize[p];
			const uint8_t *rb = b->data[p] + size_t(y) * b->linesize[p];
			const int n = rgba ? w * 4 : w;
			for (int i = 0; i < n; i++) {
				if (rgba && i % 4 == 3)
					continue;
				const int va = wide ? reinterpret_cast<const uint16_t *>(ra)[i] : ra[i];
				const int vb = wide ? reinterpret_cast<const uint16_t *>(rb)[i] : rb[i];
				const int e = std::abs(va - vb);
				out.max = std::max(out.max, e);
				sum += e;
				over += e > 1;
				count++;
			}
		}
	}
	out.mean = sum / count;
	out.over_one = over / count;
	return out;
}

AVFrame *first_frame(const char *path)
{
	AVFormatContext *fmt = nullptr;
	if (avformat_open_input(&fmt, path, nullptr, nullptr) < 0 || avformat_find_stream_info(fmt, nullptr) < 0) {
		fprintf(stderr, "cannot read %s\n", path);
		exit(1);
	}
	const AVCodec *codec = nullptr;
	const int stream = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
	AVCodecContext *dec = avcodec_alloc_context3(codec);
	avcodec_parameters_to_context(dec, fmt->streams[stream]->codecpar);
	avcodec_open2(dec, codec, nullptr);
	AVPacket *pkt = av_packet_alloc();
	AVFrame *frame = av_frame_alloc();
	while (av_read_frame(fmt, pkt) >= 0) {
		if (pkt->stream_index == stream)
			avcodec_send_packet(dec, pkt);
		av_packet_unref(pkt);
		if (avcodec_receive_frame(dec, frame) == 0)
			break;
	}
	if (!frame->width) {
		avcodec_send_packet(dec, nullptr);
		avcodec_receive_frame(dec, frame);
	}
	av_packet_free(&pkt);
	avcodec_free_context(&dec);
	avformat_close_input(&fmt);
	return frame;
}

/* A circular zone plate in every plane (luma and both chroma planes, phase-shifted), the hardest
 * case for chroma interpolation and rounding. */
AVFrame *zone_plate(int w, int h, AVPixelFormat f)
{
	AVFrame *frame = blank(w, h, f);
	const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(f);
	const int depth = d->comp[0].depth;
	const double lo = 16 << (depth - 8), hi = 235 << (depth - 8);
	for (int p = 0; p < 3; p++) {
		const int pw = p ? AV_CEIL_RSHIFT(w, d->log2_chroma_w) : w;
		const int ph = p ? AV_CEIL_RSHIFT(h, d->log2_chroma_h) : h;
		for (int y = 0; y < ph; y++) {
			for (int x = 0; x < pw; x++) {
				const double dx = x - pw / 2.0, dy = y - ph / 2.0;
				const double v = 0.5 + 0.5 * std::cos(M_PI * (dx * dx + dy * dy) / pw + p * 2.0);
				const int code = int(lo + v * (hi - lo) + 0.5);
				if (depth > 8)
					reinterpret_cast<uint16_t *>(
						frame->data[p] + size_t(y) * frame->linesize[p])[x] = uint16_t(code);
				else
					frame->data[p][size_t(y) * frame->linesize[p] + x] = uint8_t(code);
			}
		}
	}
	return frame;
}

/* One direction of conversion: src to dst with the exact flags, then with each candidate against
 * it. Returns the exact conversion's frame. */
template<size_t n>
AVFrame *run_direction(const char *direction, const std::string &content, int depth, const AVFrame *src,
		       AVPixelFormat dst, int exact_flags, const flag_set (&candidates)[n], bool to_rgba)
{
	const int w = src->width, h = src->height;
	const AVPixelFormat f = AVPixelFormat(src->format);
	const int runs = 7;
	SwsContext *exact = make(w, h, f, dst, exact_flags, to_rgba);
	AVFrame *truth = blank(w, h, dst);
	const double exact_ms = convert_ms(exact, truth, src, runs);
	printf("{\"direction\": \"%s\", \"content\": \"%s\", \"bits\": %d, \"flags\": \"exact\", \"cpu_ms\": %.2f}\n",
	       direction, content.c_str(), depth, exact_ms);
	for (const flag_set &c : candidates) {
		SwsContext *sws = make(w, h, f, dst, c.flags, to_rgba, c.dither);
		AVFrame *got = blank(w, h, dst);
		const double ms = convert_ms(sws, got, src, runs);
		const difference e = compare(truth, got);
		printf("{\"direction\": \"%s\", \"content\": \"%s\", \"bits\": %d, \"flags\": \"%s\", \"cpu_ms\": %.2f, "
		       "\"speedup\": %.2f, \"max\": %d, \"mean\": %.4f, \"over_one\": %.6f}\n",
		       direction, content.c_str(), depth, c.name, ms, exact_ms / ms, e.max, e.mean, e.over_one);
		av_frame_free(&got);
		sws_freeContext(sws);
	}
	fflush(stdout);
	sws_freeContext(exact);
	return truth;
}

void run_case(const std::string &content, const AVFrame *yuv)
{
	const AVPixelFormat f = AVPixelFormat(yuv->format);
	const int depth = av_pix_fmt_desc_get(f)->comp[0].depth;

	/* YUV to RGBA. */
	AVFrame *truth = run_direction("to_rgba", content, depth, yuv, AV_PIX_FMT_RGBA, exact_in, in_candidates, true);
	/* The exact RGBA back to the encoder's YUV (10 bits stay 10 with HEVC). */
	const AVPixelFormat target = depth > 8 ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P;
	AVFrame *back_truth =
		run_direction("from_rgba", content, depth, truth, target, exact_out, out_candidates, false);
	av_frame_free(&back_truth);
	av_frame_free(&truth);
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2) {
		fprintf(stderr, "usage: lensfold-sws-error VIDEO [VIDEO ...]\n");
		return 2;
	}
	for (int i = 1; i < argc; i++) {
		AVFrame *frame = first_frame(argv[i]);
		const AVPixelFormat f = AVPixelFormat(frame->format);
		const std::string name = std::string(argv[i]).substr(std::string(argv[i]).find_last_of('/') + 1);
		run_case(name, frame);
		AVFrame *plate = zone_plate(frame->width, frame->height, f);
		run_case("zone plate " + std::to_string(frame->width) + "x" + std::to_string(frame->height), plate);
		av_frame_free(&plate);
		av_frame_free(&frame);
	}
	return 0;
}
