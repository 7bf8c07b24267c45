/* SPDX-License-Identifier: GPL-2.0-or-later */
/* What gldock binds from the processing library tessaro_proc when it is loaded. */
#pragma once

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

/* Looks up an OpenGL entry point by name for the context current on the calling thread. */
typedef GLFWglproc (*gl_entry_resolver)(const char *name);

/* C++ linkage on purpose: tessaro_proc exports the handle under the platform's decorated name
   for a namespace-level variable (which the Itanium ABI leaves as the plain identifier). */
extern GLFWwindow *window;

extern "C" void tsrOglInit(gl_entry_resolver resolve);
