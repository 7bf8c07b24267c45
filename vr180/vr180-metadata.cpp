/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "vr180-metadata.h"

extern "C" {
#include <libavutil/spherical.h>
#include <libavutil/stereo3d.h>
}

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

bool add_vr180_metadata(AVStream *stream, eye_layout layout)
{
	if (layout == eye_layout::flat)
		return true;
	AVStereo3D *stereo = av_stereo3d_alloc();
	if (!stereo)
		return false;
	/* Left eye on the left: the muxers refuse the inverted (right-left) flag. Mono is said as
	 * well (MP4 st3d mode 0, Matroska StereoMode mono), so that nothing else can be read into it. */
	stereo->type = layout == eye_layout::stereo ? AV_STEREO3D_SIDEBYSIDE : AV_STEREO3D_2D;
	if (av_stream_add_side_data(stream, AV_PKT_DATA_STEREO3D, reinterpret_cast<uint8_t *>(stereo),
				    sizeof(*stereo)) < 0) {
		av_free(stereo);
		return false;
	}
	size_t size = 0;
	AVSphericalMapping *mapping = av_spherical_alloc(&size);
	if (!mapping)
		return false;
	/* The tiled form keeps the bounds in Matroska too; in MP4 both forms write the same box.
	 * Bounds are 0.32 fixed point fractions of the full sphere cut from each side: a quarter
	 * of the longitude left and right, none of the latitude. */
	mapping->projection = AV_SPHERICAL_EQUIRECTANGULAR_TILE;
	mapping->bound_left = 0x40000000;
	mapping->bound_right = 0x40000000;
	mapping->bound_top = 0;
	mapping->bound_bottom = 0;
	if (av_stream_add_side_data(stream, AV_PKT_DATA_SPHERICAL, reinterpret_cast<uint8_t *>(mapping), size) < 0) {
		av_free(mapping);
		return false;
	}
	return true;
}

namespace {

uint64_t big_endian(const uint8_t *p, int bytes)
{
	uint64_t v = 0;
	for (int i = 0; i < bytes; i++)
		v = v << 8 | p[i];
	return v;
}

} // namespace

std::string name_metadata_source(const std::string &path)
{
	const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
	if (fd < 0)
		return strerror(errno);
	/* The top-level boxes up to the movie box. */
	std::vector<uint8_t> moov;
	uint8_t head[16];
	off_t at = 0;
	for (;;) {
		if (pread(fd, head, 8, at) != 8)
			break;
		uint64_t size = big_endian(head, 4);
		if (size == 1) {
			if (pread(fd, head + 8, 8, at + 8) != 8)
				break;
			size = big_endian(head + 8, 8);
		}
		if (size < 8)
			break;
		if (!memcmp(head + 4, "moov", 4) && size < (uint64_t(1) << 31)) {
			moov.resize(size);
			if (pread(fd, moov.data(), size, at) != ssize_t(size))
				moov.clear();
			break;
		}
		at += off_t(size);
	}
	/* svhd: size, type, version and flags, the name with its terminating zero. */
	const std::string ident = LIBAVFORMAT_IDENT, ours = "lensfold";
	const size_t box = 12 + ident.size() + 1;
	std::string failure;
	for (size_t i = 4; !moov.empty() && i + box - 4 <= moov.size(); i++) {
		if (memcmp(&moov[i], "svhd", 4) || big_endian(&moov[i - 4], 4) != box ||
		    memcmp(&moov[i + 8], ident.c_str(), ident.size() + 1))
			continue;
		/* The same length, the rest zeros: no box around it changes size. */
		std::vector<uint8_t> name(ident.size() + 1, 0);
		memcpy(name.data(), ours.data(), ours.size());
		if (pwrite(fd, name.data(), name.size(), at + off_t(i) + 8) != ssize_t(name.size()))
			failure = strerror(errno);
	}
	if (close(fd) != 0 && failure.empty())
		failure = strerror(errno);
	return failure;
}
