/* SPDX-License-Identifier: GPL-2.0-or-later */
/* OpenGL work the stand-in does through the resolver it was handed, the way the processing
   library reaches OpenGL: nothing here links against libGL. */
#include "tessaro-probe.h"

#include <GL/glcorearb.h>

struct gl_calls {
	PFNGLGETSTRINGPROC GetString;
	PFNGLGETINTEGERVPROC GetIntegerv;
	PFNGLGENFRAMEBUFFERSPROC GenFramebuffers;
	PFNGLBINDFRAMEBUFFERPROC BindFramebuffer;
	PFNGLDELETEFRAMEBUFFERSPROC DeleteFramebuffers;
	PFNGLGENRENDERBUFFERSPROC GenRenderbuffers;
	PFNGLBINDRENDERBUFFERPROC BindRenderbuffer;
	PFNGLDELETERENDERBUFFERSPROC DeleteRenderbuffers;
	PFNGLRENDERBUFFERSTORAGEPROC RenderbufferStorage;
	PFNGLFRAMEBUFFERRENDERBUFFERPROC FramebufferRenderbuffer;
	PFNGLCHECKFRAMEBUFFERSTATUSPROC CheckFramebufferStatus;
	PFNGLVIEWPORTPROC Viewport;
	PFNGLCLEARCOLORPROC ClearColor;
	PFNGLCLEARPROC Clear;
	PFNGLREADPIXELSPROC ReadPixels;
	PFNGLGETERRORPROC GetError;
};

/* Resolves every entry point this file uses; false when any is missing. */
static bool resolve_calls(gl_calls *gl)
{
	const gl_entry_resolver resolve = tsr_probe()->resolver;
	if (!resolve)
		return false;
	bool all = true;
#define RESOLVE(name) all &= (gl->name = reinterpret_cast<decltype(gl->name)>(resolve("gl" #name))) != nullptr
	RESOLVE(GetString);
	RESOLVE(GetIntegerv);
	RESOLVE(GenFramebuffers);
	RESOLVE(BindFramebuffer);
	RESOLVE(DeleteFramebuffers);
	RESOLVE(GenRenderbuffers);
	RESOLVE(BindRenderbuffer);
	RESOLVE(DeleteRenderbuffers);
	RESOLVE(RenderbufferStorage);
	RESOLVE(FramebufferRenderbuffer);
	RESOLVE(CheckFramebufferStatus);
	RESOLVE(Viewport);
	RESOLVE(ClearColor);
	RESOLVE(Clear);
	RESOLVE(ReadPixels);
	RESOLVE(GetError);
#undef RESOLVE
	return all;
}

bool tsr_probe_gl_facts(tsr_gl_facts *facts)
{
	gl_calls gl;
	if (!resolve_calls(&gl))
		return false;
	facts->vendor = reinterpret_cast<const char *>(gl.GetString(GL_VENDOR));
	facts->renderer = reinterpret_cast<const char *>(gl.GetString(GL_RENDERER));
	facts->version = reinterpret_cast<const char *>(gl.GetString(GL_VERSION));
	gl.GetIntegerv(GL_MAJOR_VERSION, &facts->major);
	gl.GetIntegerv(GL_MINOR_VERSION, &facts->minor);
	gl.GetIntegerv(GL_CONTEXT_PROFILE_MASK, &facts->profile_mask);
	gl.GetIntegerv(GL_CONTEXT_FLAGS, &facts->context_flags);
	return gl.GetError() == GL_NO_ERROR && facts->vendor && facts->renderer && facts->version;
}

bool tsr_probe_clear_and_read(const float rgba[4], unsigned char pixel[4])
{
	gl_calls gl;
	if (!resolve_calls(&gl))
		return false;

	/* An offscreen target of our own: the hidden window's default framebuffer need not own
	   its pixels, so reading it back is not reliable on every driver. */
	GLuint fbo, colour;
	gl.GenFramebuffers(1, &fbo);
	gl.BindFramebuffer(GL_FRAMEBUFFER, fbo);
	gl.GenRenderbuffers(1, &colour);
	gl.BindRenderbuffer(GL_RENDERBUFFER, colour);
	gl.RenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 16, 16);
	gl.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour);
	const bool complete = gl.CheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
	if (complete) {
		gl.Viewport(0, 0, 16, 16);
		gl.ClearColor(rgba[0], rgba[1], rgba[2], rgba[3]);
		gl.Clear(GL_COLOR_BUFFER_BIT);
		gl.ReadPixels(7, 7, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
	}
	gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
	gl.DeleteRenderbuffers(1, &colour);
	gl.DeleteFramebuffers(1, &fbo);
	return complete && gl.GetError() == GL_NO_ERROR;
}
