#pragma once

/* Checks around decoding one picture: its size as its header gives it, read before anything is
 * decoded, and what the decoder says while it decodes. */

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
