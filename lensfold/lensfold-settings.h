#pragma once

/* The filter's settings callbacks and the conversions they share with the rest of the filter. */

#include <obs-module.h>

#include <cstdint>

namespace lensfold {

obs_properties_t *get_properties(void *data);
void get_defaults(obs_data_t *settings);
void update(void *data, obs_data_t *settings);
float degrees_to_radians(float degrees);
int32_t find_detail_index(const char *key);

/* The rotation a lens's yaw, pitch and roll (radians) turn its view by, minus the identity: yaw
 * after pitch after roll, R = Ry(yaw) Rx(pitch) Rz(roll), applied to the viewing direction
 * (x right, y up, z along the lens), so that the output's centre looks at the lens's direction
 * of longitude yaw and latitude pitch. */
void orientation_turn(float yaw, float pitch, float roll, float turn[9]);

} // namespace lensfold
