/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* The lensfold module file the converter runs: the one built with it, or --plugin's, with its
 * data directory found where OBS Studio's layouts put it, or --data's. */

#include "options.h"

#include <string>

/* Loads the module into the started libobs and checks that it registers the filter. Reports what
 * is missing; returns an exit status, and the data directory used. */
int load_plugin(const convert_options &opts, std::string &data_path);
