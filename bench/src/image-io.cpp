#include "image-io.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace image_io {

namespace {

void put_u32(std::vector<uint8_t> &out, uint32_t v)
{
	for (int s = 24; s >= 0; s -= 8)
		out.push_back(uint8_t(v >> s));
}

void put_chunk(std::vector<uint8_t> &out, const char *type, const std::vector<uint8_t> &data)
{
	put_u32(out, uint32_t(data.size()));
	const size_t start = out.size();
	out.insert(out.end(), type, type + 4);
	out.insert(out.end(), data.begin(), data.end());
	put_u32(out, uint32_t(crc32(0, out.data() + start, uInt(out.size() - start))));
}

} // namespace

bool write_png(const std::string &path, const scene::picture &p)
{
	/* Filter type 0 on every row; zlib's best compression is plenty for flat test images. */
	std::vector<uint8_t> raw;
	raw.reserve(size_t(p.height) * (1 + size_t(p.width) * 3));
	for (int y = 0; y < p.height; y++) {
		raw.push_back(0);
		for (int x = 0; x < p.width; x++) {
			const uint8_t *s = &p.rgba[(size_t(y) * p.width + x) * 4];
			raw.insert(raw.end(), s, s + 3);
		}
	}
	uLongf packed_size = compressBound(uLong(raw.size()));
	std::vector<uint8_t> packed(packed_size);
	if (compress2(packed.data(), &packed_size, raw.data(), uLong(raw.size()), 9) != Z_OK)
		return false;
	packed.resize(packed_size);

	std::vector<uint8_t> header;
	put_u32(header, uint32_t(p.width));
	put_u32(header, uint32_t(p.height));
	header.insert(header.end(), {8, 2, 0, 0, 0}); /* 8-bit RGB, no interlace */

	std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
	put_chunk(file, "IHDR", header);
	put_chunk(file, "IDAT", packed);
	put_chunk(file, "IEND", {});

	FILE *f = fopen(path.c_str(), "wb");
	if (!f)
		return false;
	const bool ok = fwrite(file.data(), 1, file.size(), f) == file.size();
	return fclose(f) == 0 && ok;
}

bool write_rgb24(const std::string &path, const scene::picture &p)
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
	return fclose(f) == 0 && ok;
}

bool read_rgb24(const std::string &path, int width, int height, scene::picture *p)
{
	FILE *f = fopen(path.c_str(), "rb");
	if (!f)
		return false;
	p->width = width;
	p->height = height;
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

scene::picture crop(const scene::picture &p, int x0, int y0, int width, int height)
{
	scene::picture out;
	out.width = width;
	out.height = height;
	out.rgba.resize(size_t(width) * height * 4);
	for (int y = 0; y < height; y++)
		memcpy(&out.rgba[size_t(y) * width * 4], &p.rgba[(size_t(y0 + y) * p.width + x0) * 4],
		       size_t(width) * 4);
	return out;
}

scene::picture magnify(const scene::picture &p, int factor)
{
	scene::picture out;
	out.width = p.width * factor;
	out.height = p.height * factor;
	out.rgba.resize(size_t(out.width) * out.height * 4);
	for (int y = 0; y < out.height; y++)
		for (int x = 0; x < out.width; x++)
			memcpy(&out.rgba[(size_t(y) * out.width + x) * 4],
			       &p.rgba[(size_t(y / factor) * p.width + x / factor) * 4], 4);
	return out;
}

scene::picture beside(const std::vector<scene::picture> &parts, int gap)
{
	scene::picture out;
	for (const scene::picture &p : parts) {
		out.width += p.width + (out.width ? gap : 0);
		out.height = std::max(out.height, p.height);
	}
	out.rgba.assign(size_t(out.width) * out.height * 4, 96);
	int x0 = 0;
	for (const scene::picture &p : parts) {
		for (int y = 0; y < p.height; y++)
			memcpy(&out.rgba[(size_t(y) * out.width + x0) * 4], &p.rgba[size_t(y) * p.width * 4],
			       size_t(p.width) * 4);
		x0 += p.width + gap;
	}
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
		for (int i = s.first; i < b && i < in_length; i++)
			s.weights.push_back((std::min(b, i + 1.0) - std::max(a, double(i))) / scale);
	}
	return spans;
}

} // namespace

scene::picture area_resize(const scene::picture &p, int x0, int y0, int w0, int h0, int width, int height)
{
	const std::vector<span> sx = area_spans(w0, width), sy = area_spans(h0, height);
	scene::picture out;
	out.width = width;
	out.height = height;
	out.rgba.resize(size_t(width) * height * 4);
	scene::parallel_rows(height, [&](int y) {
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
