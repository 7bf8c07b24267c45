/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "host.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace host {

namespace {

/* Straight alpha from premultiplied 8-bit RGBA, rounded; a transparent pixel reads as 0. */
void unpremultiply_row(const uint8_t *src, uint8_t *dst, uint32_t width)
{
	for (uint32_t x = 0; x < width; x++, src += 4, dst += 4) {
		const uint32_t a = src[3];
		// A colour of 64 at alpha 128 gives (64 * 255 + 64) / 128 = 128; adding half of alpha
		// rounds to nearest. The clamp catches a colour larger than its alpha, which would
		// otherwise wrap in 8 bits.
		for (int c = 0; c < 3; c++)
			dst[c] = a == 255 || a == 0 ? (a ? src[c] : 0)
						    : uint8_t(std::min<uint32_t>(255, (src[c] * 255 + a / 2) / a));
		dst[3] = uint8_t(a);
	}
}

float half_to_float(uint16_t h)
{
	const uint32_t sign = uint32_t(h >> 15) << 31;
	const uint32_t exponent = (h >> 10) & 0x1f;
	const uint32_t mantissa = h & 0x3ff;
	if (exponent == 0x1f) /* infinity or NaN */
		return std::bit_cast<float>(sign | 0x7f800000u | (mantissa << 13));
	if (exponent == 0) { /* zero or subnormal: mantissa * 2^-24 */
		// Subnormals have no implied leading one, so the exponent arithmetic below would misread
		// them. Negating the magnitude also keeps negative zero.
		const float magnitude = std::ldexp(float(mantissa), -24);
		return sign ? -magnitude : magnitude;
	}
	// 112 is the difference between the two exponent biases, 127 - 15: 0x3C00 has exponent 15,
	// which becomes 127, so the result is 1.0.
	return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

} // namespace

void begin_scene()
{
	gs_begin_scene();
	gs_enable_depth_test(false);
	gs_set_cull_mode(GS_NEITHER);
}

void end_scene()
{
	gs_end_scene();
}

// On true the render target is open and a blend state is pushed, so the caller must call
// end_target(); on false neither is pending.
bool begin_target(gs_texrender_t *target, uint32_t width, uint32_t height, const vec4 &clear_color,
		  gs_color_space space)
{
	// A texrender refuses to begin again after a completed draw until it is reset.
	gs_texrender_reset(target);
	if (!gs_texrender_begin_with_color_space(target, width, height, space))
		return false;
	gs_clear(GS_CLEAR_COLOR, &clear_color, 0.0f, 0);
	gs_ortho(0.0f, float(width), 0.0f, float(height), -100.0f, 100.0f);
	gs_blend_state_push();
	// Source pixels replace the cleared ones, alpha included, instead of being blended over them.
	gs_blend_function(GS_BLEND_ONE, GS_BLEND_ZERO);
	return true;
}

void end_target(gs_texrender_t *target)
{
	gs_blend_state_pop();
	gs_texrender_end(target);
}

// Reuses the target and staging surface while size and format match, otherwise rebuilds both. If a
// creation fails, the null pointer makes the next call try again. The caller must hold the
// graphics context.
bool fit(readback &rb, uint32_t width, uint32_t height, gs_color_format format)
{
	if (!rb.target || !rb.stage || rb.width != width || rb.height != height || rb.format != format) {
		if (rb.stage)
			gs_stagesurface_destroy(rb.stage);
		if (rb.target)
			gs_texrender_destroy(rb.target);
		rb.target = gs_texrender_create(format, GS_ZS_NONE);
		rb.stage = gs_stagesurface_create(width, height, format);
		rb.width = width;
		rb.height = height;
		rb.format = format;
	}
	return rb.target && rb.stage;
}

// Copies the target's last drawing to memory as tightly packed rows. If mapping fails, rows is
// left as it was.
bool read_rows(readback &rb, std::vector<uint8_t> &rows, alpha a)
{
	gs_stage_texture(rb.stage, gs_texrender_get_texture(rb.target));
	uint8_t *data = nullptr;
	uint32_t linesize = 0;
	if (!gs_stagesurface_map(rb.stage, &data, &linesize))
		return false;
	const size_t row = size_t(rb.width) * gs_get_format_bpp(rb.format) / 8;
	// Only 8-bit RGBA is converted to straight alpha; other formats are copied as stored, whatever
	// the caller asked for.
	const bool straight = a == alpha::straight && rb.format == GS_RGBA;
	rows.resize(row * rb.height);
	for (uint32_t y = 0; y < rb.height; y++) {
		// The mapped surface may pad its rows, so the source advances by linesize and the output
		// by row.
		const uint8_t *src = data + size_t(y) * linesize;
		if (straight)
			unpremultiply_row(src, &rows[y * row], rb.width);
		else
			memcpy(&rows[y * row], src, row);
	}
	gs_stagesurface_unmap(rb.stage);
	return true;
}

// With nothing held it returns without entering graphics, and the final reset makes a repeated
// call harmless.
void release(readback &rb)
{
	if (!rb.target && !rb.stage)
		return;
	obs_enter_graphics();
	if (rb.stage)
		gs_stagesurface_destroy(rb.stage);
	if (rb.target)
		gs_texrender_destroy(rb.target);
	obs_leave_graphics();
	rb = {};
}

bool draw_into(readback &rb, obs_source_t *source, const request &req)
{
	if (!req.width || !req.height)
		return false;
	obs_enter_graphics();
	const bool done = fit(rb, req.width, req.height, req.format);
	if (done) {
		begin_scene();
		// The linear sRGB setting is shared graphics state, so the previous value is put back
		// after the draw.
		const bool previous_linear = gs_set_linear_srgb(req.linear_srgb);
		if (begin_target(rb.target, req.width, req.height, req.clear_color, req.space)) {
			obs_source_video_render(source);
			end_target(rb.target);
		}
		gs_set_linear_srgb(previous_linear);
		end_scene();
		/* The renderer starts on the draw now, not when its pixels are asked for. */
		gs_flush();
	}
	obs_leave_graphics();
	return done;
}

bool read_back(readback &rb, obs_source_t *source, const request &req, std::vector<uint8_t> &rows)
{
	obs_enter_graphics();
	// The outer graphics context spans both steps, so no other thread can draw between them; the
	// nested enter in draw_into() only raises a count.
	const bool done = draw_into(rb, source, req) && read_rows(rb, rows, req.a);
	obs_leave_graphics();
	return done;
}

std::vector<uint8_t> render_rows(obs_source_t *source, const request &req)
{
	readback rb;
	std::vector<uint8_t> rows;
	obs_enter_graphics();
	// The result needs no check here: a failure leaves rows empty, which is how callers recognise
	// it.
	read_back(rb, source, req, rows);
	release(rb);
	obs_leave_graphics();
	return rows;
}

image render(obs_source_t *source, alpha a)
{
	return render(source, obs_source_get_width(source), obs_source_get_height(source), a);
}

image render(obs_source_t *source, uint32_t width, uint32_t height, alpha a)
{
	request req;
	req.width = width;
	req.height = height;
	req.a = a;
	image out;
	out.rgba = render_rows(source, req);
	// The size is filled in only when pixels arrived, so a failed render does not claim
	// dimensions.
	if (!out.rgba.empty()) {
		out.width = width;
		out.height = height;
	}
	return out;
}

float_image render_float(obs_source_t *source, const request &req)
{
	float_image out;
	// Other formats are refused before any drawing, because the unpacking below knows just these
	// two layouts.
	if (req.format != GS_RGBA32F && req.format != GS_RGBA16F)
		return out;
	const std::vector<uint8_t> rows = render_rows(source, req);
	if (rows.empty())
		return out;
	out.width = req.width;
	out.height = req.height;
	out.rgba.resize(size_t(req.width) * req.height * 4);
	if (req.format == GS_RGBA32F) {
		memcpy(out.rgba.data(), rows.data(), rows.size());
	} else {
		for (size_t i = 0; i < out.rgba.size(); i++) {
			uint16_t h;
			// Each half takes two bytes, so channel i starts at byte i * 2; memcpy reads it
			// without alignment or aliasing trouble.
			memcpy(&h, &rows[i * 2], sizeof(h));
			out.rgba[i] = half_to_float(h);
		}
	}
	return out;
}

} // namespace host
