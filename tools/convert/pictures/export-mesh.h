/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* --export-mesh: the filter's unsquish mesh for the input's size, written as a click on the
 * property sheet's button writes it. */

#include <obs.h>

#include <string>

/* Has filter write its mesh to path once it has sized its output to the current picture; prints
 * the path on stdout, or reports why not. Returns an exit status. */
int export_mesh(obs_source_t *filter, const std::string &path);
