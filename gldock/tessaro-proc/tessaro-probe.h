/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The stand-in tessaro_proc's record of what gldock handed it, for tests and gldock-info. The
   real processing library lies outside this system; the stand-in exports the same `window`
   and `tsrOglInit` and keeps this record besides. */
#pragma once

#include "../tessaro-imports.h"

#define TSR_EXPORT __attribute__((visibility("default")))

struct tsr_probe_record {
	int calls;                   /* calls of tsrOglInit so far */
	gl_entry_resolver resolver;  /* as handed to the latest call */
	GLFWwindow *window_at_call;  /* value of `window` during the latest call */
	GLFWwindow *current_at_call; /* context current on the calling thread during that call */
};

extern "C" {

/* The record so far; all zeros before the first call. */
TSR_EXPORT const struct tsr_probe_record *tsr_probe(void);

/* The value `window` holds before anyone writes it: never a GLFW window, never null. */
TSR_EXPORT GLFWwindow *tsr_probe_sentinel(void);

/* Makes every later tsrOglInit call `hook` after recording; null removes it. */
TSR_EXPORT void tsr_probe_set_hook(void (*hook)(void));

/* What the current context says about itself; the strings belong to the context. */
struct tsr_gl_facts {
	const char *vendor;
	const char *renderer;
	const char *version;
	int major, minor;
	int profile_mask;  /* GL_CONTEXT_PROFILE_MASK */
	int context_flags; /* GL_CONTEXT_FLAGS */
};

/* Queries the current context through the latest resolver; false when an entry point or a
   text is missing or OpenGL reports an error. */
TSR_EXPORT bool tsr_probe_gl_facts(struct tsr_gl_facts *facts);

/* Renders one frame cleared to `rgba` into an offscreen target and reads one pixel back,
   through the latest resolver; false when that fails. */
TSR_EXPORT bool tsr_probe_clear_and_read(const float rgba[4], unsigned char pixel[4]);
}
