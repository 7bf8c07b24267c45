/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Linked into the traced module with -Wl,--wrap for each function of traced-functions.h: the
 * filter's own calls of these libobs functions land here, are recorded, and go on to the real
 * function (__real_NAME). Only gs_vertexbuffer_create, gs_texture_create and
 * gs_texrender_get_texture can be told to fail instead, for the failure paths that the real
 * renderer offers no way into. */

#include "call-trace.h"

#include <obs-module.h>
#include <graphics/vec2.h>
#include <graphics/vec4.h>

#include <cstdarg>
#include <cstdio>
#include <type_traits>

/* Declares __real_NAME with NAME's own type and checks that __wrap_NAME has it too. */
/* Each record names only the fields that a call has; the others are zero by the language. */
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#define REAL(fn) extern "C" decltype(fn) __real_##fn;
// The functions are extern "C", so the linker matches them by name alone and would accept a
// wrapper with a wrong signature. This check turns such a mismatch into a compile error. It is
// expanded at the end of the file, where each __wrap_ name has been declared.
#define SAME_TYPE(fn) static_assert(std::is_same_v<decltype(&__wrap_##fn), decltype(&fn)>, #fn);

// The list is included twice with different meanings of TRACED: here it declares the real
// functions, at the end it checks types. A function added to the list therefore also needs a
// wrapper below, or the second pass does not compile.
#define TRACED(fn) REAL(fn)
#include "traced-functions.h"
#undef TRACED

/* Weak: resolved against the test executable's exports when it has them. */
extern "C" __attribute__((weak)) void lensfold_calls_record(const traced_call *call);
// Without a definition in the host the address of a weak function is null, and calling it would
// crash. Call both hooks only through record() and should_fail(), which test the address first.
extern "C" __attribute__((weak)) bool lensfold_calls_should_fail(const char *function);

namespace {

// Takes a temporary by reference, so the record and the strings it points to need to live only
// until the call returns. Callers use designated initializers, which C++ requires in the order of
// traced_call's fields.
void record(const traced_call &call)
{
	if (lensfold_calls_record)
		lensfold_calls_record(&call);
}

// Without the recorder the answer is false, so the wrappers then forward to the real function.
bool should_fail(const char *function)
{
	return lensfold_calls_should_fail && lensfold_calls_should_fail(function);
}

// The setters receive a parameter handle but no name, so the name is read back from the effect.
// This lets a trace line say "gs_effect_set_float g_w 32". The query itself has no wrapper and
// leaves no record.
const char *param_name(const gs_eparam_t *param)
{
	// A null handle still gives a record, with a null name.
	if (!param)
		return nullptr;
	gs_effect_param_info info = {};
	gs_effect_get_param_info(param, &info);
	return info.name;
}

} // namespace

extern "C" {

bool __wrap_obs_source_process_filter_begin(obs_source_t *filter, enum gs_color_format format,
					    enum obs_allow_direct_render allow_direct)
{
	// Forwarded before recording, because the result is part of the record. Wrappers that return a
	// value follow this order, so a call that the real function makes back into the module would
	// be recorded earlier than its caller.
	const bool ok = __real_obs_source_process_filter_begin(filter, format, allow_direct);
	record({.function = "obs_source_process_filter_begin",
		.object = filter,
		.numbers = {format, allow_direct},
		.returned = ok});
	return ok;
}

void __wrap_obs_source_process_filter_end(obs_source_t *filter, gs_effect_t *effect, uint32_t width, uint32_t height)
{
	// Functions without a result are mostly recorded first and forwarded afterwards. The effect
	// argument is not in the record.
	record({.function = "obs_source_process_filter_end", .object = filter, .numbers = {width, height}});
	__real_obs_source_process_filter_end(filter, effect, width, height);
}

obs_source_t *__wrap_obs_filter_get_target(const obs_source_t *filter)
{
	obs_source_t *target = __real_obs_filter_get_target(filter);
	record({.function = "obs_filter_get_target", .object = filter, .result = target});
	return target;
}

uint32_t __wrap_obs_source_get_base_width(obs_source_t *source)
{
	const uint32_t width = __real_obs_source_get_base_width(source);
	record({.function = "obs_source_get_base_width", .object = source, .returned = width});
	return width;
}

uint32_t __wrap_obs_source_get_base_height(obs_source_t *source)
{
	const uint32_t height = __real_obs_source_get_base_height(source);
	record({.function = "obs_source_get_base_height", .object = source, .returned = height});
	return height;
}

void __wrap_obs_enter_graphics(void)
{
	__real_obs_enter_graphics();
	// Recorded once the graphics context is held, while the leave below is recorded before it is
	// given up. Both records thus lie inside the section, and sections of two threads cannot
	// interleave in the trace.
	record({.function = "obs_enter_graphics"});
}

void __wrap_obs_leave_graphics(void)
{
	// A test that waits for this record can wake up while the section is still being left.
	record({.function = "obs_leave_graphics"});
	__real_obs_leave_graphics();
}

gs_effect_t *__wrap_obs_get_base_effect(enum obs_base_effect effect)
{
	gs_effect_t *result = __real_obs_get_base_effect(effect);
	record({.function = "obs_get_base_effect", .result = result, .numbers = {effect}});
	return result;
}

gs_effect_t *__wrap_gs_effect_create_from_file(const char *file, char **error_string)
{
	gs_effect_t *effect = __real_gs_effect_create_from_file(file, error_string);
	// The number tells only whether the caller asked for error text: 1 for a non-null
	// error_string, 0 for null.
	record({.function = "gs_effect_create_from_file",
		.name = file,
		.result = effect,
		.numbers = {error_string != nullptr}});
	return effect;
}

void __wrap_gs_effect_destroy(gs_effect_t *effect)
{
	// The handle is noted before it is released; the record keeps it as an address to compare, not
	// to use.
	record({.function = "gs_effect_destroy", .object = effect});
	__real_gs_effect_destroy(effect);
}

gs_eparam_t *__wrap_gs_effect_get_param_by_name(const gs_effect_t *effect, const char *name)
{
	gs_eparam_t *param = __real_gs_effect_get_param_by_name(effect, name);
	// The name is the one asked for, so a failed lookup still shows what was sought, with a null
	// result.
	record({.function = "gs_effect_get_param_by_name", .name = name, .object = effect, .result = param});
	return param;
}

gs_technique_t *__wrap_gs_effect_get_technique(const gs_effect_t *effect, const char *name)
{
	gs_technique_t *tech = __real_gs_effect_get_technique(effect, name);
	record({.function = "gs_effect_get_technique", .name = name, .object = effect, .result = tech});
	return tech;
}

void __wrap_gs_effect_set_texture(gs_eparam_t *param, gs_texture_t *texture)
{
	// The texture is an argument here but goes into result, since object already holds the
	// parameter. Tests compare it with the result of gs_texrender_get_texture.
	record({.function = "gs_effect_set_texture", .name = param_name(param), .object = param, .result = texture});
	__real_gs_effect_set_texture(param, texture);
}

void __wrap_gs_effect_set_float(gs_eparam_t *param, float value)
{
	record({.function = "gs_effect_set_float", .name = param_name(param), .object = param, .values = {value}});
	__real_gs_effect_set_float(param, value);
}

void __wrap_gs_effect_set_vec2(gs_eparam_t *param, const struct vec2 *value)
{
	// The components are copied out of the vector, so value must not be null, and the caller may
	// reuse it afterwards.
	record({.function = "gs_effect_set_vec2",
		.name = param_name(param),
		.object = param,
		.values = {value->x, value->y}});
	__real_gs_effect_set_vec2(param, value);
}

size_t __wrap_gs_technique_begin(gs_technique_t *technique)
{
	const size_t passes = __real_gs_technique_begin(technique);
	// The cast is needed because braces reject the narrowing from size_t to int64_t. A count of 0
	// means that there is no pass to draw.
	record({.function = "gs_technique_begin", .object = technique, .returned = static_cast<int64_t>(passes)});
	return passes;
}

bool __wrap_gs_technique_begin_pass(gs_technique_t *technique, size_t pass)
{
	const bool ok = __real_gs_technique_begin_pass(technique, pass);
	record({.function = "gs_technique_begin_pass",
		.object = technique,
		.numbers = {static_cast<int64_t>(pass)},
		.returned = ok});
	return ok;
}

void __wrap_gs_technique_end_pass(gs_technique_t *technique)
{
	record({.function = "gs_technique_end_pass", .object = technique});
	__real_gs_technique_end_pass(technique);
}

void __wrap_gs_technique_end(gs_technique_t *technique)
{
	record({.function = "gs_technique_end", .object = technique});
	__real_gs_technique_end(technique);
}

gs_vertbuffer_t *__wrap_gs_vertexbuffer_create(struct gs_vb_data *data, uint32_t flags)
{
	gs_vertbuffer_t *vbuffer = nullptr;
	// A null data is recorded as -1, which no real vertex count can be. The filter's buffer gives
	// 108, two eyes of 54 vertices.
	const int64_t num = data ? static_cast<int64_t>(data->num) : -1; /* data may be freed below */
	// The caller gives up data on this path as on the real one, so it must not touch or free it
	// after a null return.
	if (should_fail("gs_vertexbuffer_create")) {
		/* As libobs does when the device cannot create the buffer: the data it was
		 * handed (without GS_DUP_BUFFER) is released. */
		if (!(flags & GS_DUP_BUFFER))
			gs_vbdata_destroy(data);
	} else {
		vbuffer = __real_gs_vertexbuffer_create(data, flags);
	}
	// Flags come first and the vertex count second, the order in which the trace line prints them.
	// A refused creation is recorded too, with a null result.
	record({.function = "gs_vertexbuffer_create", .result = vbuffer, .numbers = {flags, num}});
	return vbuffer;
}

struct gs_vb_data *__wrap_gs_vertexbuffer_get_data(const gs_vertbuffer_t *vertbuffer)
{
	gs_vb_data *data = __real_gs_vertexbuffer_get_data(vertbuffer);
	record({.function = "gs_vertexbuffer_get_data", .object = vertbuffer, .result = data});
	return data;
}

void __wrap_gs_vertexbuffer_flush(gs_vertbuffer_t *vertbuffer)
{
	record({.function = "gs_vertexbuffer_flush", .object = vertbuffer});
	__real_gs_vertexbuffer_flush(vertbuffer);
}

void __wrap_gs_vertexbuffer_destroy(gs_vertbuffer_t *vertbuffer)
{
	record({.function = "gs_vertexbuffer_destroy", .object = vertbuffer});
	__real_gs_vertexbuffer_destroy(vertbuffer);
}

void __wrap_gs_load_vertexbuffer(gs_vertbuffer_t *vertbuffer)
{
	record({.function = "gs_load_vertexbuffer", .object = vertbuffer});
	__real_gs_load_vertexbuffer(vertbuffer);
}

void __wrap_gs_load_indexbuffer(gs_indexbuffer_t *indexbuffer)
{
	// Null is an ordinary value here: it selects drawing without indices.
	record({.function = "gs_load_indexbuffer", .object = indexbuffer});
	__real_gs_load_indexbuffer(indexbuffer);
}

void __wrap_gs_draw(enum gs_draw_mode draw_mode, uint32_t start_vert, uint32_t num_verts)
{
	// The second eye of a stereo frame reads "gs_draw 3 54 54": mode, first vertex, vertex count.
	record({.function = "gs_draw", .numbers = {draw_mode, start_vert, num_verts}});
	__real_gs_draw(draw_mode, start_vert, num_verts);
}

gs_texrender_t *__wrap_gs_texrender_create(enum gs_color_format format, enum gs_zstencil_format zsformat)
{
	gs_texrender_t *texrender = __real_gs_texrender_create(format, zsformat);
	record({.function = "gs_texrender_create", .result = texrender, .numbers = {format, zsformat}});
	return texrender;
}

void __wrap_gs_texrender_destroy(gs_texrender_t *texrender)
{
	record({.function = "gs_texrender_destroy", .object = texrender});
	__real_gs_texrender_destroy(texrender);
}

void __wrap_gs_texrender_reset(gs_texrender_t *texrender)
{
	record({.function = "gs_texrender_reset", .object = texrender});
	__real_gs_texrender_reset(texrender);
}

bool __wrap_gs_texrender_begin(gs_texrender_t *texrender, uint32_t cx, uint32_t cy)
{
	const bool ok = __real_gs_texrender_begin(texrender, cx, cy);
	record({.function = "gs_texrender_begin", .object = texrender, .numbers = {cx, cy}, .returned = ok});
	return ok;
}

void __wrap_gs_texrender_end(gs_texrender_t *texrender)
{
	record({.function = "gs_texrender_end", .object = texrender});
	__real_gs_texrender_end(texrender);
}

gs_texture_t *__wrap_gs_texture_create(uint32_t width, uint32_t height, enum gs_color_format color_format,
				       uint32_t levels, const uint8_t **data, uint32_t flags)
{
	// A refusal skips the real call and leaves data alone, so unlike vertex data the pixels stay
	// with the caller.
	gs_texture_t *texture = should_fail("gs_texture_create")
					? nullptr
					: __real_gs_texture_create(width, height, color_format, levels, data, flags);
	// Only three integers fit, so levels and flags are left out.
	record({.function = "gs_texture_create", .result = texture, .numbers = {width, height, color_format}});
	return texture;
}

gs_texture_t *__wrap_gs_texrender_get_texture(const gs_texrender_t *texrender)
{
	// The refusal does not touch the render target, so the next frame can get its texture once the
	// failure is switched off.
	gs_texture_t *texture = should_fail("gs_texrender_get_texture") ? nullptr
									: __real_gs_texrender_get_texture(texrender);
	record({.function = "gs_texrender_get_texture", .object = texrender, .result = texture});
	return texture;
}

void __wrap_gs_clear(uint32_t clear_flags, const struct vec4 *color, float depth, uint8_t stencil)
{
	// The colour is not recorded, only depth, flags and stencil.
	record({.function = "gs_clear", .values = {depth}, .numbers = {clear_flags, stencil}});
	__real_gs_clear(clear_flags, color, depth, stencil);
}

void __wrap_gs_ortho(float left, float right, float top, float bottom, float znear, float zfar)
{
	// Two floats fit, so right and bottom are kept; left, top and the depth range are not.
	record({.function = "gs_ortho", .values = {right, bottom}});
	__real_gs_ortho(left, right, top, bottom, znear, zfar);
}

void __wrap_gs_blend_state_push(void)
{
	record({.function = "gs_blend_state_push"});
	__real_gs_blend_state_push();
}

void __wrap_gs_blend_state_pop(void)
{
	record({.function = "gs_blend_state_pop"});
	__real_gs_blend_state_pop();
}

void __wrap_gs_blend_function(enum gs_blend_type src, enum gs_blend_type dest)
{
	record({.function = "gs_blend_function", .numbers = {src, dest}});
	__real_gs_blend_function(src, dest);
}

/* blog is variadic: the message is formatted for the record and passed on through blogva. */
void __wrap_blog(int log_level, const char *format, ...)
{
	// Bounds the recorded text only: vsnprintf cuts a longer message to 1023 characters and a
	// terminator. The log call below formats the message anew from the arguments.
	char message[1024];
	va_list args;
	va_start(args, format);
	va_list copy;
	// Formatting uses up an argument list, and args is needed again for blogva, so the record is
	// formatted from a copy.
	va_copy(copy, args);
	vsnprintf(message, sizeof(message), format, copy);
	va_end(copy);
	// The message lives on this stack frame, which is enough because the recorder copies strings.
	record({.function = "blog", .name = message, .numbers = {log_level}});
	// A variadic call cannot hand its arguments on to another one, so the va_list variant stands
	// in for __real_blog.
	blogva(log_level, format, args);
	va_end(args);
}

} // extern "C"

/* blog's printf attribute is no part of its type. */
#pragma GCC diagnostic ignored "-Wignored-attributes"
#define TRACED(fn) SAME_TYPE(fn)
#include "traced-functions.h"
#undef TRACED
