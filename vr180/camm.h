#pragma once

/* Camera Motion Metadata (camm) in MP4: a timed metadata track (handler "meta", sample entry
 * "camm") whose samples carry the camera's motion, for players that stabilise at playback. Each
 * sample is uint16 reserved, uint16 type and a payload, little-endian; type 0 is the camera's
 * orientation as an angle-axis vector (three floats, radians), the rotation from the camera's
 * local axes (x right, y up, z backward, out of the lens) to the world's.
 *
 * FFmpeg's MP4 muxer writes no camm sample entry, but it writes a data track of timed samples
 * with GoPro's "gpmd" entry, whose box is the same sample entry under another name (its four
 * trailing reserved bytes aside). The track is written as that, under camm_handler_name, and its
 * entry renamed once the file is complete. */

#include <cstdint>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

constexpr uint32_t camm_sample_size = 16;
constexpr const char *camm_handler_name = "CameraMotionMetadata";

/* A type 0 sample of the orientation v (angle-axis, radians, camm's axes). */
void camm_orientation_sample(const float v[3], uint8_t out[camm_sample_size]);

/* Adds the track to an output before its header is written, timed in time_base. Null when out of
 * memory. */
AVStream *add_camm_stream(AVFormatContext *format, AVRational time_base);

/* Renames the sample entry of the tracks add_camm_stream made in the complete MP4 file path to
 * "camm", in place. Returns "" or the reason. */
std::string finish_camm_tracks(const std::string &path);
