/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Setting up and tearing down the hidden OpenGL context that tessaro_proc renders with. All
   state lives in GLFW, in the glad loader and in tessaro_proc's `window`. */
#include "gldock.h"
#include "gl-loader.h"
#include "tessaro-imports.h"
#include "vendor.h"

#include <stdio.h>
#include <stdlib.h>

/* Stays installed across free_opengl: GLFW keeps its error callback when it terminates, which
   is what makes a stray call after teardown visible on stderr. */
static void report_glfw_error(int code, const char *description)
{
	(void)code;
	fprintf(stderr, "Error: %s\n", description);
}

/* Answers for whichever context is current on the calling thread, so tessaro_proc may resolve
   lazily, but only on the thread that called init_opengl. */
static GLFWglproc resolve_gl_entry(const char *name)
{
	return glfwGetProcAddress(name);
}

void init_opengl(void)
{
	glfwSetErrorCallback(report_glfw_error);
	/* GLFW has already reported why and undone its partial set-up; exit() rather than _exit()
	   so the application's exit handlers still run. */
	if (!glfwInit())
		exit(1);

	glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
	glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
	glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
	glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
	glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);

	/* Published before the test, so that on failure tessaro_proc holds null rather than a stale
	   handle from an earlier context. */
	window = glfwCreateWindow(1024, 1024, "Tessaro Capture and Encoding", NULL, NULL);
	if (!window) {
		glfwTerminate();
		exit(1);
	}

	glfwMakeContextCurrent(window);
	/* The result is not consulted: a failed load shows up as a null glGetString below. */
	gladLoadGLLoader(glfwGetProcAddress);
	glfwSwapInterval(1);

	/* Without glGetString, or without a vendor text from the context, we cannot tell that the
	   GPU is NVIDIA's, so the warning still applies; "unknown" stands in for the text since
	   printf's %s must not be handed a null pointer. */
	const GLubyte *vendor = glad_glGetString ? glGetString(GL_VENDOR) : NULL;
	warn_unless_nvidia(stderr, vendor ? (const char *)vendor : "unknown");

	tsrOglInit(resolve_gl_entry);
}

void free_opengl(void)
{
	/* Before any init_opengl, or after free_opengl, GLFW is not initialised and both calls
	   return without touching the handle. */
	glfwDestroyWindow(window);
	glfwTerminate();
}
