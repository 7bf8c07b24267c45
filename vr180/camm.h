/* SPDX-License-Identifier: GPL-2.0-or-later */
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

#include <array>
#include <cstdint>
#include <string>
#include <vector>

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

/* Whether a demuxed stream is a camm track (FFmpeg reads it as data of no codec, tagged camm). */
bool is_camm_stream(const AVStream *st);

/* Renames the sample entry of the tracks add_camm_stream made in the complete MP4 file path to
 * "camm", in place. Returns "" or the reason. */
std::string finish_camm_tracks(const std::string &path);

/* A camm track's motion as read: the orientations (type 0) or, in a track without them, the
 * gyroscope's rates (type 2, radians per second about camm's axes), at the samples' times in
 * seconds from the file's start (as the video's frames are timed); and its accelerometer's
 * readings (type 3, m/s^2 in camm's axes: at rest, gravity's opposite, pointing up). */
struct camm_motion {
	int type = -1; /* 0 or 2; -1: neither */
	std::vector<double> times;
	std::vector<std::array<float, 3>> values;
	std::vector<double> acceleration_times;
	std::vector<std::array<float, 3>> accelerations;
};

/* Reads the first camm track of path. Returns 1 when read, 0 when the file has no camm track or
 * it holds neither orientations nor rates (out holds its accelerations, if any), -1 with the
 * reason when the file cannot be read. */
int read_camm_motion(const std::string &path, camm_motion &out, std::string &error);
