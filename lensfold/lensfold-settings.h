/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* The filter's settings callbacks and the conversions they share with the rest of the filter. */

#include <obs-module.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace lensfold {

struct lensfold_data;

obs_properties_t *get_properties(void *data);
void get_defaults(obs_data_t *settings);
void update(void *data, obs_data_t *settings);
float degrees_to_radians(float degrees);
int32_t find_detail_index(const char *key);

/* The warning for a canvas this large drawn by a software renderer (named renderer), or "" when
 * frames keep up: from 3840 pixels across, llvmpipe falls behind the source's frame rate. */
constexpr uint32_t software_lag_width = 3840;
std::string software_lag_text(uint32_t canvas_width, uint32_t canvas_height, bool software,
			      const std::string &renderer);
/* Logs that warning, once for the process, when it applies to OBS's canvas. Enters the graphics
 * context: not from the graphics thread. */
void log_software_lag_once();

/* A tooltip's lines: OBS Studio shows a plain text as one line, however long. text with a line
 * break at the last blank before each line would pass tooltip_columns characters, into out. */
constexpr size_t tooltip_columns = 80;
void wrap_tooltip(const char *text, char *out, size_t size);

/* Registers the source's procedure "export_mesh", the sheet's mesh export for a program that
 * drives the filter: it writes the file of "mesh_export_path" (".obj" added to a name without an
 * extension) and returns that file in "path" and, in "error", 0 when it was written or the errno
 * of the failure (EINVAL: no output size yet). Its log line is the button's. */
void add_mesh_export_proc(lensfold_data *filter);

/* The rotation a lens's yaw, pitch and roll (radians) turn its view by, minus the identity: yaw
 * after pitch after roll, R = Ry(yaw) Rx(pitch) Rz(roll), applied to the viewing direction
 * (x right, y up, z along the lens), so that the output's centre looks at the lens's direction
 * of longitude yaw and latitude pitch. */
void orientation_turn(float yaw, float pitch, float roll, float turn[9]);

} // namespace lensfold
