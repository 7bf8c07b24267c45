/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Runs one gldock scenario in a process of its own, since init_opengl may end the process and
   GLFW's state is global. Everything it observes goes to stderr, interleaved in order with
   gldock's own messages, so that a test can compare the whole transcript; an exit handler
   reports the final state, also when gldock ends the process. */
#include "gldock.h"
#include "tessaro-probe.h"

#include <GL/glcorearb.h>
#include <X11/Xlib.h>

#include <dlfcn.h>
#include <link.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <thread>
#include <unistd.h>

/* From GLFW's native-access API; declared here because glfw3native.h also pulls in Xrandr's
   headers, which only the window title check would need. */
extern "C" Display *glfwGetX11Display(void);
extern "C" Window glfwGetX11Window(GLFWwindow *window);

static void say(const char *format, ...)
{
	va_list args;
	va_start(args, format);
	vfprintf(stderr, format, args);
	va_end(args);
	fputc('\n', stderr);
}

static const char *window_kind(GLFWwindow *w)
{
	if (w == tsr_probe_sentinel())
		return "sentinel";
	if (!w)
		return "null";
	return w == tsr_probe()->window_at_call ? "published" : "other";
}

static int glfw_error;

static void capture_glfw_error(int code, const char *description)
{
	(void)description;
	glfw_error = code;
}

/* Asks GLFW without a trace on stderr: every query but a few reports GLFW_NOT_INITIALIZED
   while GLFW is terminated. */
static bool glfw_initialised(void)
{
	GLFWerrorfun previous = glfwSetErrorCallback(capture_glfw_error);
	glfw_error = 0;
	glfwGetCurrentContext();
	glfwSetErrorCallback(previous);
	return glfw_error != GLFW_NOT_INITIALIZED;
}

static void report_at_exit(void)
{
	say("exit: tsrOglInit calls %d, window %s, GLFW %s", tsr_probe()->calls, window_kind(window),
	    glfw_initialised() ? "initialised" : "terminated");
}

/* Runs inside tsrOglInit, after the stand-in has recorded the call. */
static void report_tsr_call(void)
{
	const tsr_probe_record *r = tsr_probe();
	const bool set = r->window_at_call && r->window_at_call != tsr_probe_sentinel();
	say("tsrOglInit: call %d, window %s, context %s", r->calls, set ? "set" : window_kind(r->window_at_call),
	    set && r->current_at_call == r->window_at_call ? "current" : "not current");
}

static void window_title(GLFWwindow *w, char *title, size_t size)
{
	char *name = nullptr;
	XFetchName(glfwGetX11Display(), glfwGetX11Window(w), &name);
	snprintf(title, size, "%s", name ? name : "(none)");
	if (name)
		XFree(name);
}

/* Checks the published window and its context after init_opengl has returned. */
static void observe(void)
{
	GLFWwindow *w = window;
	say("window: %s, %s", w == tsr_probe()->window_at_call ? "as published" : "changed since tsrOglInit",
	    glfwGetCurrentContext() == w ? "current" : "not current");

	int width, height;
	glfwGetWindowSize(w, &width, &height);
	char title[256];
	window_title(w, title, sizeof(title));
	say("window: %dx%d, %s, \"%s\"", width, height, glfwGetWindowAttrib(w, GLFW_VISIBLE) ? "visible" : "hidden",
	    title);

	tsr_gl_facts facts;
	if (!tsr_probe_gl_facts(&facts)) {
		say("context: cannot query through the resolver");
		return;
	}
	say("context: %s, %s, %s", facts.major * 10 + facts.minor >= 33 ? "3.3 or later" : "older than 3.3",
	    facts.profile_mask == GL_CONTEXT_CORE_PROFILE_BIT ? "core" : "not core",
	    facts.context_flags & GL_CONTEXT_FLAG_FORWARD_COMPATIBLE_BIT ? "forward-compatible"
									 : "not forward-compatible");
	say("vendor: %s", facts.vendor);

	/* 0.2, 0.4 and 0.6 scale to exactly 51, 102 and 153 in eight bits. */
	const float colour[4] = {0.2f, 0.4f, 0.6f, 1.0f};
	unsigned char pixel[4] = {0, 0, 0, 0};
	if (tsr_probe_clear_and_read(colour, pixel))
		say("pixel: %u %u %u %u", pixel[0], pixel[1], pixel[2], pixel[3]);
	else
		say("pixel: cannot render through the resolver");
}

static void step_init(void)
{
	say("-- init_opengl");
	init_opengl();
	observe();
}

static void step_free(void)
{
	say("-- free_opengl");
	free_opengl();
}

static void resolve_with(gl_entry_resolver resolve, const char *when)
{
	say("resolve glGetString %s: %s", when, resolve("glGetString") ? "found" : "null");
}

static void case_init(void)
{
	step_init();
}

static void case_init_free_init(void)
{
	step_init();
	step_free();
	step_init();
}

static void case_init_twice(void)
{
	step_init();
	GLFWwindow *first = window;
	step_init();
	int width, height;
	glfwGetWindowSize(first, &width, &height);
	say("first window: %s, still %dx%d", first != window ? "distinct" : "reused", width, height);
	step_free();
}

static void case_free(void)
{
	step_free();
}

static void case_init_free_free(void)
{
	step_init();
	step_free();
	step_free();
}

static void case_resolve_after_free(void)
{
	step_init();
	const gl_entry_resolver resolve = tsr_probe()->resolver;
	step_free();
	resolve_with(resolve, "after free");
}

static void case_resolve_on_other_thread(void)
{
	step_init();
	std::thread other(resolve_with, tsr_probe()->resolver, "on another thread");
	other.join();
	say("context on the init thread: %s", glfwGetCurrentContext() == window ? "current" : "not current");
	step_free();
}

static int pin_library(struct dl_phdr_info *info, size_t size, void *data)
{
	(void)size;
	(void)data;
	if (info->dlpi_name[0])
		dlopen(info->dlpi_name, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
	return 0;
}

/* Repeated set-up and teardown for leak checking, quiet apart from gldock's own lines. After
   the first set-up every loaded library is pinned: otherwise each cycle unloads and reloads
   libGL, Mesa's driver and LLVM, which costs seconds per cycle under memcheck and measures the
   dynamic loader and Mesa's unload path instead of gldock. */
static int run_cycles(int cycles)
{
	const float colour[4] = {0.2f, 0.4f, 0.6f, 1.0f};
	unsigned char pixel[4];
	for (int i = 0; i < cycles; i++) {
		init_opengl();
		if (i == 0)
			dl_iterate_phdr(pin_library, nullptr);
		if (!tsr_probe_clear_and_read(colour, pixel)) {
			say("cycle %d: cannot render through the resolver", i);
			return 1;
		}
		free_opengl();
		/* The Xvfb on these machines refuses connections that follow each other without a
		   pause (connect() fails with EAGAIN or is reset), and each init_opengl opens one. */
		usleep(10000);
	}
	return 0;
}

struct driver_case {
	const char *name;
	void (*run)(void);
};

static const driver_case cases[] = {
	{"init", case_init},
	{"init-free-init", case_init_free_init},
	{"init-twice", case_init_twice},
	{"free", case_free},
	{"init-free-free", case_init_free_free},
	{"resolve-after-free", case_resolve_after_free},
	{"resolve-on-other-thread", case_resolve_on_other_thread},
};

int main(int argc, char **argv)
{
	if (argc == 3 && strcmp(argv[1], "cycles") == 0)
		return run_cycles(atoi(argv[2]));

	for (const driver_case &c : cases) {
		if (argc == 2 && strcmp(argv[1], c.name) == 0) {
			tsr_probe_set_hook(report_tsr_call);
			atexit(report_at_exit);
			c.run();
			return 0;
		}
	}
	fprintf(stderr, "usage: %s CASE | cycles COUNT\ncases:", argv[0]);
	for (const driver_case &c : cases)
		fprintf(stderr, " %s", c.name);
	fputc('\n', stderr);
	return 2;
}
