/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* Checks around decoding one picture: its size as its header gives it, read before anything is
 * decoded, and what the decoder says while it decodes; and what a video's demuxer says while it
 * reads. */

#include <cstdint>
#include <string>

/* The largest picture side the renderer takes (its largest texture). */
constexpr uint32_t max_picture_side = 16384;

/* The size a PNG, JPEG, GIF, BMP or WebP file's header declares. Returns false when the
 * header is no such format or too short to tell; the decoder then judges the file. */
bool read_picture_size(const std::string &path, uint32_t &width, uint32_t &height);

/* Routes the decoder's messages (libobs decodes with ffmpeg) to the recorder below, and to
 * stderr when verbose. Call once, before decoding. */
void capture_decoder_messages(bool verbose);

/* Whether the picture decoder lost data between begin and end: end returns its warnings and
 * errors, joined by "; ", when it reported an error, and "" otherwise. */
void decoder_messages_begin();
std::string decoder_messages_end();

/* A path by which FFmpeg reads path as the one file it names: FFmpeg's image reader takes a name
 * holding %d as a pattern of numbered files, and libobs hands it the name. "" when path needs
 * none; else a /proc/self/fd name whose descriptor fd stays open until closed by the caller
 * (-1 with error when path cannot be opened). */
std::string unpatterned_path(const std::string &path, int &fd, std::string &error);

/* The errors of one demuxer (its AVFormatContext) while it is watched: a demuxer that meets the
 * end of a file inside its data can say so only in its log ("File ended prematurely"). */
void watch_demuxer(const void *format); /* nullptr: none */
/* The first error reported since the last call, "" if none. */
std::string take_demuxer_error();
