/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* The lensfold filter's settings for a conversion: the filter's own defaults, then settings
 * files and single keys from the command line, in the order given. */

#include "options.h"

#include <obs.hpp>

#include <string>
#include <vector>

/* Reads a settings file as OBS stores it: a bare settings object, or a filter entry (as in a
 * scene collection) whose "settings" member holds it. Returns the settings object (the caller
 * releases it) or null with the reason. Adds a warning for each key or value the filter would
 * not understand. */
obs_data_t *read_settings_file(const std::string &path, std::string &error, std::vector<std::string> &warnings);

/* Builds the settings: obs_get_source_defaults("lensfold"), then each step; files[i] is the
 * read settings of the i-th file step. The caller releases the result. */
obs_data_t *build_settings(const std::vector<settings_step> &steps, const std::vector<OBSDataAutoRelease> &files);

/* The values the filter reads for its settings keys (given or default), as pretty JSON. */
std::string effective_settings_json(obs_data_t *settings);
