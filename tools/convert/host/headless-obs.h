/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* The converter's headless libobs (over the host library): the OpenGL renderer on the current
 * X display, the lensfold module file loaded as OBS Studio loads it, a source that shows one
 * decoded picture, and read-back of a source rendered with its filter chain; with the
 * converter's checks, messages and exit statuses. Each that can fail returns an exit status, with
 * the reason through error. */

#include <obs.h>

#include <cstdint>
#include <string>
#include <vector>

/* Opens the X display that libobs is to render on (it needs one for OpenGL); null with the
 * reason if there is none. The connection must stay open until libobs has shut down: a freshly
 * started Xvfb resets when its last client leaves and refuses connections meanwhile. */
void *open_x_display(std::string &error);
void close_x_display(void *display);

/* Routes libobs's log: warnings and errors to stderr, everything when verbose. Call before
 * host_start(). */
void capture_log(bool verbose);

/* Starts libobs with the OpenGL renderer on display and registers the picture source. Returns an
 * exit status. */
int host_start(void *display, std::string &error);
/* Opens and initialises a module file with its data directory. Returns an exit status. */
int host_load_module(const std::string &module_path, const std::string &data_path, std::string &error);
/* Releases what the converter still holds and shuts libobs down. */
void host_stop();
/* The same before the program's end, once the sources are released and nothing needs libobs
 * any more: what it freed, and the code its renderer leaves loaded, are given back to the system
 * rather than staying resident for the rest of the run. */
void host_stop_early();

/* A source of type "lensfold_convert_picture", empty until a picture is loaded. */
obs_source_t *create_picture_source();
/* Decodes a picture file with libobs's image loader (ffmpeg, on the CPU) and shows it in
 * source. Returns false with the reason when the file is no picture libobs can decode, larger
 * than the renderer takes, or damaged (the decoder lost data), unless allow_damaged, which turns
 * the damage into a warning. Returns an exit status. */
int show_picture(obs_source_t *source, const std::string &path, bool allow_damaged, std::string &warning,
		 std::string &error);

/* Shows width x height RGBA pixels (row 0 at the top, opaque) in source, as show_picture shows
 * a file: for frames decoded elsewhere. The texture is kept and refilled while the size stays. */
int show_rgba(obs_source_t *source, const uint8_t *rgba, uint32_t width, uint32_t height, std::string &error);

/* Gives source the size of a width x height picture without its pixels (none is drawn before
 * the next show_rgba): what the filter needs to size its output, with no memory for the picture. */
void show_size(obs_source_t *source, uint32_t width, uint32_t height);

/* Waits until libobs's video thread has run n more ticks (false after 10 s); or n ticks after a
 * mark taken earlier, work done meanwhile counting towards them. */
bool wait_ticks(int n);
uint64_t tick_mark();
bool wait_ticks_since(uint64_t mark, int n);

/* Renders source with its filter chain at width x height and reads the pixels back: row 0 at
 * the top, straight (not premultiplied) alpha; or, for a picture without alpha such as a video
 * frame, premultiplied: what it looks like over black. */
bool render_source(obs_source_t *source, uint32_t width, uint32_t height, std::vector<uint8_t> &rgba,
		   bool straight_alpha = true);
/* The same in two steps, so that other work (the next frame's upload) overlaps the renderer's:
 * the draw, then its pixels. */
bool draw_source(obs_source_t *source, uint32_t width, uint32_t height);
bool read_drawn(std::vector<uint8_t> &rgba, bool straight_alpha = true);
