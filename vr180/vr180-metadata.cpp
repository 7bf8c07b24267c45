#include "vr180-metadata.h"

extern "C" {
#include <libavutil/spherical.h>
#include <libavutil/stereo3d.h>
}

bool add_vr180_metadata(AVStream *stream, eye_layout layout)
{
	if (layout == eye_layout::flat)
		return true;
	if (layout == eye_layout::stereo) {
		AVStereo3D *stereo = av_stereo3d_alloc();
		if (!stereo)
			return false;
		/* Left eye on the left: the muxers refuse the inverted (right-left) flag. */
		stereo->type = AV_STEREO3D_SIDEBYSIDE;
		if (av_stream_add_side_data(stream, AV_PKT_DATA_STEREO3D, reinterpret_cast<uint8_t *>(stereo),
					    sizeof(*stereo)) < 0) {
			av_free(stereo);
			return false;
		}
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
