/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The capture-and-encoding application's view of gldock: four plain C exports. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define GLDOCK_EXPORT __attribute__((visibility("default")))

/* Creates the hidden window with its OpenGL 3.3 core context, makes it current on the calling
   thread, publishes it to tessaro_proc and hands tessaro_proc the entry-point resolver.
   Ends the process with exit status 1 when the context cannot be set up. */
GLDOCK_EXPORT void init_opengl(void);

/* Destroys the window that tessaro_proc's `window` holds and shuts GLFW down. */
GLDOCK_EXPORT void free_opengl(void);

/* Wall-clock microseconds since 1970-01-01 00:00:00 UTC; callable at any time from any thread. */
GLDOCK_EXPORT int64_t timeMicroseconds(void);

/* Read by NVIDIA's Optimus driver: lowest bit set asks for the discrete GPU. */
GLDOCK_EXPORT extern uint32_t NvOptimusEnablement;

#ifdef __cplusplus
}
#endif
