/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The one translation unit that holds glad's generated implementation. */
#include "gl-loader.h"

#include <src/gl.c>

int gladLoadGLLoader(GLADloadfunc load)
{
	return gladLoadGL(load);
}
