/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "png-write.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>

namespace {

// Packs RGBA pixels into a complete PNG held in memory. encode_png picks RGB or RGBA, passes each
// row with the unfiltered row above it to filter_row, compresses the collected result as one zlib
// stream, and frames it with put_chunk. Rows must go through in order from the top, since each one
// is predicted from its predecessor. Integers are written high byte first, as PNG requires.
void put_u32(std::vector<uint8_t> &out, uint32_t v)
{
	out.push_back(uint8_t(v >> 24));
	out.push_back(uint8_t(v >> 16));
	out.push_back(uint8_t(v >> 8));
	out.push_back(uint8_t(v));
}

// The CRC covers the type and data but not the length, so start is taken after the length is
// written. A size of 0 with null data gives a valid empty chunk, as IEND needs.
void put_chunk(std::vector<uint8_t> &out, const char type[4], const uint8_t *data, size_t size)
{
	put_u32(out, uint32_t(size));
	const size_t start = out.size();
	out.insert(out.end(), type, type + 4);
	out.insert(out.end(), data, data + size);
	const uLong crc = crc32(0L, &out[start], uInt(out.size() - start));
	put_u32(out, uint32_t(crc));
}

// Picks the neighbour nearest to a + b - c. For a = 10, b = 20, c = 15 the estimate is 15, the
// distances are 5, 5 and 0, and c wins. Ties must go to a, then b, because decoders repeat the
// same choice.
uint8_t paeth(int a, int b, int c)
{
	const int p = a + b - c;
	const int pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
	if (pa <= pb && pa <= pc)
		return uint8_t(a);
	return uint8_t(pb <= pc ? b : c);
}

/* Filters one row with each of PNG's five filters and keeps the one whose bytes, read as signed,
 * sum smallest: the usual heuristic, which roughly halves the file of a photograph. */
void filter_row(const uint8_t *row, const uint8_t *above, size_t length, int bpp, std::vector<uint8_t> &out)
{
	// Kept per thread so that the five buffers are not allocated anew for every row.
	static thread_local std::vector<uint8_t> candidate[5];
	uint64_t best_cost = UINT64_MAX;
	int best = 0;
	for (int type = 0; type < 5; type++) {
		std::vector<uint8_t> &c = candidate[type];
		c.resize(length);
		uint64_t cost = 0;
		for (size_t i = 0; i < length; i++) {
			const int a = i >= size_t(bpp) ? row[i - bpp] : 0;
			const int b = above ? above[i] : 0;
			const int ab = above && i >= size_t(bpp) ? above[i - bpp] : 0;
			int predicted = 0;
			switch (type) {
			case 1:
				predicted = a;
				break;
			case 2:
				predicted = b;
				break;
			case 3:
				predicted = (a + b) / 2;
				break;
			case 4:
				predicted = paeth(a, b, ab);
				break;
			}
			c[i] = uint8_t(row[i] - predicted);
			// The difference wraps modulo 256: 5 predicted as 10 is stored as 251 and costs 5, the
			// same as a difference of +5.
			cost += c[i] < 128 ? c[i] : 256 - c[i];
		}
		if (cost < best_cost) {
			best_cost = cost;
			best = type;
		}
	}
	out.push_back(uint8_t(best));
	out.insert(out.end(), candidate[best].begin(), candidate[best].end());
}

} // namespace

std::vector<uint8_t> encode_png(const uint8_t *rgba, uint32_t width, uint32_t height)
{
	const size_t pixels = size_t(width) * height;
	bool opaque = true;
	for (size_t i = 0; i < pixels && opaque; i++)
		opaque = rgba[i * 4 + 3] == 255;
	const int bpp = opaque ? 3 : 4;
	const size_t row_length = size_t(width) * bpp;

	std::vector<uint8_t> raw;
	// Each row takes one byte more than its pixels, for the filter type put in front.
	raw.reserve((row_length + 1) * height);
	std::vector<uint8_t> row(row_length), previous(row_length);
	for (uint32_t y = 0; y < height; y++) {
		const uint8_t *src = rgba + size_t(y) * width * 4;
		if (opaque) {
			for (uint32_t x = 0; x < width; x++)
				memcpy(&row[size_t(x) * 3], src + size_t(x) * 4, 3);
		} else {
			memcpy(row.data(), src, row_length);
		}
		filter_row(row.data(), y ? previous.data() : nullptr, row_length, bpp, raw);
		// previous must hold the unfiltered bytes, as the filters predict from those; the swap
		// avoids a copy, and row is overwritten next time round.
		row.swap(previous);
	}

	uLongf packed_size = compressBound(uLong(raw.size()));
	std::vector<uint8_t> packed(packed_size);
	/* Level 6 (zlib's default): level 9 is several times slower for a percent or two. */
	if (compress2(packed.data(), &packed_size, raw.data(), uLong(raw.size()), 6) != Z_OK)
		return {};
	// compress2 has replaced the upper bound in packed_size with the length really used.
	packed.resize(packed_size);

	std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
	std::vector<uint8_t> header;
	put_u32(header, width);
	put_u32(header, height);
	header.push_back(8);                    /* bits per channel */
	header.push_back(opaque ? 2 : 6);       /* colour type: RGB or RGBA */
	header.insert(header.end(), {0, 0, 0}); /* deflate, adaptive filtering, no interlace */
	put_chunk(out, "IHDR", header.data(), header.size());
	put_chunk(out, "IDAT", packed.data(), packed.size());
	put_chunk(out, "IEND", nullptr, 0);
	return out;
}
