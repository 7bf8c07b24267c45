/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "software-renderer.h"

#include <obs.h>

#include <dlfcn.h>

bool software_renderer(std::string &renderer)
{
	/* libglvnd's entry points dispatch to the current context, whichever of GLX and EGL made it. */
	void *gl = dlopen("libOpenGL.so.0", RTLD_LAZY);
	if (!gl)
		gl = dlopen("libGL.so.1", RTLD_LAZY);
	if (!gl)
		return false;
	using get_string = const unsigned char *(*)(unsigned);
	const auto glGetString = reinterpret_cast<get_string>(dlsym(gl, "glGetString"));
	constexpr unsigned gl_renderer = 0x1F01;
	const unsigned char *text = nullptr;
	if (glGetString) {
		obs_enter_graphics();
		text = glGetString(gl_renderer);
		if (text)
			renderer = reinterpret_cast<const char *>(text);
		obs_leave_graphics();
	}
	dlclose(gl);
	for (const char *soft : {"llvmpipe", "softpipe", "swrast", "SwiftShader"})
		if (renderer.find(soft) != std::string::npos)
			return true;
	return false;
}
