#pragma once

/* A small PNG encoder over zlib: 8-bit RGBA pictures, stored as RGB when every pixel is opaque. */

#include <cstdint>
#include <string>
#include <vector>

/* Encodes width x height RGBA pixels (row 0 at the top, straight alpha) as a PNG file image. */
std::vector<uint8_t> encode_png(const uint8_t *rgba, uint32_t width, uint32_t height);

/* Writes data to path through a temporary file in the same directory, renamed over path only
 * when complete, so that a failure never leaves a partial file. A file it replaces keeps its
 * permissions; a new one gets those the umask allows. Returns "" or the reason. */
std::string write_file_atomically(const std::string &path, const std::vector<uint8_t> &data);

/* The same for a file that another writer fills by name (an encoder, a muxer): begin creates
 * the empty temporary beside path and registers it, so that abandon_atomic_writes() removes it
 * too; commit renames it over path with the mode write_file_atomically gives; cancel removes it.
 * Each returns "" or the reason. One such write at a time. */
std::string begin_atomic_write(const std::string &path, std::string &temporary);
std::string commit_atomic_write(const std::string &temporary, const std::string &path);
void cancel_atomic_write(const std::string &temporary);

/* For a process about to end on a signal, from any thread: removes the temporary file of a write
 * in progress and keeps every write from completing from then on. */
void abandon_atomic_writes();
