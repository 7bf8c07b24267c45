/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* Whether libobs draws with a software rasteriser, for the filter's warning about large canvases
 * and the converter's choice of engine. */

#include <string>

/* Whether libobs renders with a software rasteriser (Mesa's llvmpipe, softpipe), by the renderer
 * string of its OpenGL context, into renderer. Enters libobs's graphics context: not from the
 * graphics thread. */
bool software_renderer(std::string &renderer);
