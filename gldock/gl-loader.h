/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The glad loader as gldock uses it: every glad symbol hidden, so that a host with a loader of
   its own (same names) neither sees ours nor has its own replaced by ours. */
#pragma once

#define GLAD_API_CALL extern __attribute__((visibility("hidden")))
#include <glad/gl.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Loads every OpenGL entry point through `load`; the entry name of glad's 0.1 series, which
   glad 2 renamed to gladLoadGL. */
int gladLoadGLLoader(GLADloadfunc load);

#ifdef __cplusplus
}
#endif
