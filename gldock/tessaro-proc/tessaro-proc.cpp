/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Stand-in for the processing library tessaro_proc: exports what gldock imports and records
   what it receives. */
#include "tessaro-probe.h"

/* Its address is the sentinel: distinguishable from null and from every GLFW window. */
static char sentinel_storage;

TSR_EXPORT GLFWwindow *window = reinterpret_cast<GLFWwindow *>(&sentinel_storage);

static tsr_probe_record record;
static void (*probe_hook)(void);

extern "C" TSR_EXPORT void tsrOglInit(gl_entry_resolver resolve)
{
	record.calls++;
	record.resolver = resolve;
	record.window_at_call = window;
	record.current_at_call = glfwGetCurrentContext();
	if (probe_hook)
		probe_hook();
}

const tsr_probe_record *tsr_probe(void)
{
	return &record;
}

GLFWwindow *tsr_probe_sentinel(void)
{
	return reinterpret_cast<GLFWwindow *>(&sentinel_storage);
}

void tsr_probe_set_hook(void (*hook)(void))
{
	probe_hook = hook;
}
