/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "image-io.h"

#include "atomic-file.h"
#include "png-write.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace image_io {

// An empty buffer from the encoder counts as failure and leaves the path unwritten; an empty
// string from the atomic write means success.
bool write_png(const std::string &path, const reference::picture &p)
{
	const std::vector<uint8_t> file = encode_png(p.rgba.data(), uint32_t(p.width), uint32_t(p.height));
	return !file.empty() && write_file_atomically(path, file).empty();
}

bool write_rgb24(const std::string &path, const reference::picture &p)
{
	FILE *f = fopen(path.c_str(), "wb");
	if (!f)
		return false;
	std::vector<uint8_t> row(size_t(p.width) * 3);
	bool ok = true;
	for (int y = 0; y < p.height && ok; y++) {
		for (int x = 0; x < p.width; x++)
			memcpy(&row[size_t(x) * 3], &p.rgba[(size_t(y) * p.width + x) * 4], 3);
		ok = fwrite(row.data(), 1, row.size(), f) == row.size();
	}
	// fclose comes first in the condition so the file is closed even after a short write, and an
	// error while flushing buffered data also makes the result false.
	return fclose(f) == 0 && ok;
}

// Raw RGB24 has no header, so the caller must know the size. A file that is too short gives false
// with p already resized and partly filled; extra bytes at the end go unnoticed.
bool read_rgb24(const std::string &path, int width, int height, reference::picture *p)
{
	FILE *f = fopen(path.c_str(), "rb");
	if (!f)
		return false;
	p->width = width;
	p->height = height;
	// The 255 fill supplies the alpha, since the loop below copies only three bytes per pixel.
	p->rgba.assign(size_t(width) * height * 4, 255);
	std::vector<uint8_t> row(size_t(width) * 3);
	bool ok = true;
	for (int y = 0; y < height && ok; y++) {
		ok = fread(row.data(), 1, row.size(), f) == row.size();
		for (int x = 0; x < width && ok; x++)
			memcpy(&p->rgba[(size_t(y) * width + x) * 4], &row[size_t(x) * 3], 3);
	}
	fclose(f);
	return ok;
}

// The rectangle must lie wholly inside p, as nothing is clamped here.
reference::picture crop(const reference::picture &p, int x0, int y0, int width, int height)
{
	reference::picture out;
	out.width = width;
	out.height = height;
	out.rgba.resize(size_t(width) * height * 4);
	for (int y = 0; y < height; y++)
		memcpy(&out.rgba[size_t(y) * width * 4], &p.rgba[(size_t(y0 + y) * p.width + x0) * 4],
		       size_t(width) * 4);
	return out;
}

// Integer division picks the source pixel: with factor 3, output columns 3 to 5 all read input
// column 1.
reference::picture magnify(const reference::picture &p, int factor)
{
	reference::picture out;
	out.width = p.width * factor;
	out.height = p.height * factor;
	out.rgba.resize(size_t(out.width) * out.height * 4);
	for (int y = 0; y < out.height; y++)
		for (int x = 0; x < out.width; x++)
			memcpy(&out.rgba[(size_t(y) * out.width + x) * 4],
			       &p.rgba[(size_t(y / factor) * p.width + x / factor) * 4], 4);
	return out;
}

reference::picture beside(const std::vector<reference::picture> &parts, int gap)
{
	reference::picture out;
	for (const reference::picture &p : parts) {
		// The gap is added only once there is some width: two parts 288 wide with a gap of 6 give
		// 288, then 582.
		out.width += p.width + (out.width ? gap : 0);
		out.height = std::max(out.height, p.height);
	}
	out.rgba.assign(size_t(out.width) * out.height * 4, 96);
	int x0 = 0;
	for (const reference::picture &p : parts) {
		for (int y = 0; y < p.height; y++)
			memcpy(&out.rgba[(size_t(y) * out.width + x0) * 4], &p.rgba[size_t(y) * p.width * 4],
			       size_t(p.width) * 4);
		x0 += p.width + gap;
	}
	// The grey fill also set alpha to 96, so every pixel is made opaque after the parts are copied
	// in.
	for (size_t i = 3; i < out.rgba.size(); i += 4)
		out.rgba[i] = 255;
	return out;
}

namespace {

/* Weights of the input pixels an output pixel covers along one axis. */
struct span {
	int first;
	std::vector<double> weights;
};

std::vector<span> area_spans(int in_length, int out_length)
{
	std::vector<span> spans(static_cast<size_t>(out_length));
	const double scale = double(in_length) / out_length;
	for (int o = 0; o < out_length; o++) {
		const double a = o * scale, b = (o + 1) * scale;
		span &s = spans[size_t(o)];
		s.first = int(std::floor(a));
		// The second bound keeps a rounded-up b from reaching past the last input pixel.
		for (int i = s.first; i < b && i < in_length; i++)
			s.weights.push_back((std::min(b, i + 1.0) - std::max(a, double(i))) / scale);
	}
	return spans;
}

} // namespace

// The area weight is a product of one weight per axis, so the spans are computed once and only
// read by the parallel rows, each of which writes its own output row.
reference::picture area_resize(const reference::picture &p, int x0, int y0, int w0, int h0, int width, int height)
{
	const std::vector<span> sx = area_spans(w0, width), sy = area_spans(h0, height);
	reference::picture out;
	out.width = width;
	out.height = height;
	out.rgba.resize(size_t(width) * height * 4);
	reference::parallel_rows(height, [&](int y) {
		const span &vy = sy[size_t(y)];
		for (int x = 0; x < width; x++) {
			const span &vx = sx[size_t(x)];
			double sum[4] = {0, 0, 0, 0};
			for (size_t j = 0; j < vy.weights.size(); j++)
				for (size_t i = 0; i < vx.weights.size(); i++) {
					const uint8_t *s = &p.rgba[(size_t(y0 + vy.first + int(j)) * p.width + x0 +
								    vx.first + int(i)) *
								   4];
					const double w = vy.weights[j] * vx.weights[i];
					for (int k = 0; k < 4; k++)
						sum[k] += w * s[k];
				}
			for (int k = 0; k < 4; k++)
				out.rgba[(size_t(y) * width + x) * 4 + k] =
					uint8_t(std::lround(std::clamp(sum[k], 0.0, 255.0)));
		}
	});
	return out;
}

} // namespace image_io
