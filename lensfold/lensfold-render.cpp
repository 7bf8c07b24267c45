/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Per-frame drawing: the target goes into the filter's render target, then both eye meshes
 * are drawn through fisheye.effect, sampling it. */

#include "lensfold-render.h"
#include "lensfold.h"
#include "lensfold-circle-detect.h"
#include "lensfold-eye-align.h"
#include "lensfold-color.h"
#include "lensfold-mesh.h"
#include "constants.h"
#include "render-target.h"

#include <util/threading.h>

namespace lensfold {

void begin_replacing_draw(uint32_t width, uint32_t height)
{
	vec4 clear_color;
	vec4_zero(&clear_color);
	gs_clear(GS_CLEAR_COLOR, &clear_color, 0.0f, 0);
	gs_ortho(0.0f, static_cast<float>(width), 0.0f, static_cast<float>(height), -100.0f, 100.0f);
	gs_blend_state_push();
	gs_blend_function(GS_BLEND_ONE, GS_BLEND_ZERO);
}

namespace {

struct eye_mapping {
	vec2 uv_scale;
	vec2 uv_offset;
};

/* uv_offset is the lens circle's centre in texture coordinates of the whole input, uv_scale
 * its diameter in the same units. The diameter is a fraction of the frame's height on both
 * axes, so the circle is round in pixels for every frame shape; across, that is diameter times
 * height / width, which for a frame twice as wide as high is exactly half the diameter. */
eye_mapping circle_mapping(float center_x, float center_y, float diameter, float aspect)
{
	eye_mapping m;
	vec2_set(&m.uv_scale, diameter * aspect, diameter);
	vec2_set(&m.uv_offset, center_x, center_y);
	return m;
}

/* Where an eye's picture lies in the input: its lens's circle (in the other half of the frame for
 * swapped lenses); for ERP input its half of the frame, for 2D the whole frame, its only eye. */
eye_mapping eye_picture(const lensfold_data *filter, bool right, float aspect)
{
	eye_mapping m =
		right ? circle_mapping(filter->right_center_x, filter->right_center_y, filter->right_diameter, aspect)
		      : circle_mapping(filter->left_center_x, filter->left_center_y, filter->left_diameter, aspect);
	if (filter->lenses_swapped)
		m.uv_offset.x += right ? -0.5f : 0.5f;
	if (filter->input_erp) {
		vec2_set(&m.uv_scale, 0.5f, 1.0f);
		vec2_set(&m.uv_offset, right ? 0.5f : 0.0f, 0.0f);
	}
	if (filter->input_2d) {
		vec2_set(&m.uv_scale, 1.0f, 1.0f);
		vec2_set(&m.uv_offset, 0.0f, 0.0f);
	}
	return m;
}

eye_mapping eye_picture(const lensfold_data *filter, bool right)
{
	return eye_picture(filter, right, filter->input_aspect);
}

/* Plain 2D video has no second eye: its one eye already spans the whole output, so a right
 * eye would only overdraw it with samples from outside the picture. */
bool draws_right_eye(const lensfold_data *filter)
{
	return eyes_side_by_side(!filter->mono, filter->input_2d);
}

void set_eye(const lensfold_data *filter, const eye_mapping &m, float fov)
{
	gs_effect_set_vec2(filter->param_uv_scale, &m.uv_scale);
	gs_effect_set_vec2(filter->param_uv_offset, &m.uv_offset);
	gs_effect_set_float(filter->param_fov_radians, fov);
}

/* From the first time the effect is given a non-neutral calibration value on, the values are set
 * every frame: their handles are looked up then, once. */
void use_extras(lensfold_data *filter)
{
	if (filter->extras_set)
		return;
	/* clang-format off */
	static constexpr effect_param extras[] = {
		{&lensfold_data::param_turn_x,           "turn_x"},
		{&lensfold_data::param_turn_y,           "turn_y"},
		{&lensfold_data::param_turn_z,           "turn_z"},
		{&lensfold_data::param_lens_projection,  "lens_projection"},
		{&lensfold_data::param_circle2_scale,    "circle2_scale"},
		{&lensfold_data::param_circle2_offset,   "circle2_offset"},
		{&lensfold_data::param_circle2_fov,      "circle2_fov"},
		{&lensfold_data::param_overlay_channel,  "overlay_channel"},
		{&lensfold_data::param_sampling,         "sampling"},
	};
	/* clang-format on */
	look_up_params(filter, extras);
	filter->extras_set = true;
}

bool is_neutral(const float turn[9])
{
	for (int i = 0; i < 9; i++) {
		if (turn[i] != 0.0f)
			return false;
	}
	return true;
}

/* Whether the lenses' orientations have to be set this frame. libobs gives an effect's values
 * back their defaults from the file, all neutral (zero), at the end of every technique, also
 * between the instances that share the effect; so a filter that never leaves the neutral values
 * never sets them, and its calls stay exactly those of a filter without them. Once their
 * handles are looked up, they are set every frame, back to neutral too. */
bool extras_needed(lensfold_data *filter)
{
	if (!is_neutral(filter->left_turn) || !is_neutral(filter->right_turn))
		use_extras(filter);
	return filter->extras_set;
}

/* The lens's orientation as the effect takes it: the columns of its rotation minus the identity. */
void set_turn(const lensfold_data *filter, const float t[9])
{
	vec3 x, y, z;
	vec3_set(&x, t[0], t[3], t[6]);
	vec3_set(&y, t[1], t[4], t[7]);
	vec3_set(&z, t[2], t[5], t[8]);
	gs_effect_set_vec3(filter->param_turn_x, &x);
	gs_effect_set_vec3(filter->param_turn_y, &y);
	gs_effect_set_vec3(filter->param_turn_z, &z);
}

/* Starts an effect pass over the eye meshes: the buffer uploaded and loaded, the rotation set. */
void begin_eye_pass(const lensfold_data *filter, gs_technique_t *tech, size_t pass)
{
	gs_technique_begin_pass(tech, pass);
	gs_vertexbuffer_flush(filter->vbuffer);
	gs_load_vertexbuffer(filter->vbuffer);
	gs_load_indexbuffer(nullptr);
	gs_effect_set_float(filter->param_rotation_radians, filter->rotation);
}

/* The eyes' technique: the input format's, with the projection and the sampling in its name, so
 * that each is compiled in alone. The defaults are "Draw" and "DrawErp". The fisheye Fast and
 * Sharp eyes read the lens model of any projection from the remap ("DrawFast", "DrawSharp");
 * their "Direct" twins evaluate it per pixel, for when there is none. Balanced evaluates it per
 * pixel always, exactly, which interpolating the model from a grid would not be. */
const char *technique_name(const lensfold_data *filter, bool direct = false)
{
	/* clang-format off */
	static constexpr const char *fisheye[3][3] = {
		{"Draw",              "DrawDirectFast",              "DrawDirectSharp"},
		{"DrawEquisolid",     "DrawDirectEquisolidFast",     "DrawDirectEquisolidSharp"},
		{"DrawStereographic", "DrawDirectStereographicFast", "DrawDirectStereographicSharp"},
	};
	static constexpr const char *remap[3] = {nullptr, "DrawFast", "DrawSharp"};
	static constexpr const char *erp[3] = {"DrawErp", "DrawErpFast", "DrawErpSharp"};
	/* clang-format on */
	/* Rows by projection, columns by sampling, in their numbers' order. */
	static_assert(projection_equidistant == 0 && projection_equisolid == 1 && projection_stereographic == 2);
	static_assert(sampling_balanced == 0 && sampling_fast == 1 && sampling_sharp == 2);
	const auto sampling = static_cast<size_t>(filter->sampling);
	if (filter->input_erp || filter->input_2d)
		return erp[sampling];
	if (!direct && remap[sampling])
		return remap[sampling];
	return fisheye[static_cast<size_t>(filter->projection)][sampling];
}

remap_lens lens_of(const eye_mapping &m, float fov, float rotation, const float turn[9])
{
	remap_lens lens;
	lens.uv_scale = {m.uv_scale.x, m.uv_scale.y};
	lens.uv_offset = {m.uv_offset.x, m.uv_offset.y};
	lens.fov = fov;
	lens.rotation = rotation;
	for (int i = 0; i < 9; i++)
		lens.turn[i] = turn[i];
	return lens;
}

/* Whether the eyes draw through the remap: fisheye input in Fast or Sharp. */
bool eyes_use_remap(const lensfold_data *filter)
{
	return !filter->input_erp && !filter->input_2d && filter->sampling != sampling_balanced;
}

/* Fisheye eyes in Fast or Sharp read their lens model from the remap, brought up to date with the
 * lenses they draw (made on their first frame); without one they take the per-pixel technique of
 * the same projection and sampling. Eyes drawn without it free it, so that a filter on Balanced,
 * or on ERP or 2D input, holds no remap and never rebuilds one. */
const char *eyes_technique(lensfold_data *filter, const char *name)
{
	if (!eyes_use_remap(filter)) {
		if (filter->remap.texture || filter->remap.failed)
			release_remap(&filter->remap);
		return name;
	}
	const remap_lens lenses[2] = {
		lens_of(eye_picture(filter, false), filter->left_fov, filter->rotation, filter->left_turn),
		lens_of(eye_picture(filter, true), filter->right_fov, filter->rotation, filter->right_turn),
	};
	const int32_t count = draws_right_eye(filter) ? 2 : 1;
	find_remap_param(&filter->remap, filter->effect);
	return prepare_remap(&filter->remap, lenses, count, filter->projection) ? name : technique_name(filter, true);
}

/* Height over width of the input. A frame without width has drawn nothing yet; any finite
 * value serves. */
float input_aspect(uint32_t base_width, float height)
{
	return base_width > 0 ? height / static_cast<float>(base_width) : 0.5f;
}

/* Without access to the filter's render target, copy it through the public API: draw what
 * obs_source_process_filter_begin() rendered into a texrender of our own. */
gs_texture_t *copy_filter_input(lensfold_data *filter, uint32_t width, uint32_t height)
{
	filter->input_copy = fit_input_copy(filter->input_copy, filter->frame_space);
	gs_texrender_reset(filter->input_copy);
	if (!begin_input_copy(filter->input_copy, width, height, filter->frame_space))
		return nullptr;

	begin_replacing_draw(width, height);
	obs_source_process_filter_end(filter->context, obs_get_base_effect(OBS_EFFECT_DEFAULT), width, height);
	gs_blend_state_pop();
	gs_texrender_end(filter->input_copy);

	return gs_texrender_get_texture(filter->input_copy);
}

gs_texture_t *filter_input_texture(lensfold_data *filter)
{
	if (render_target_is_readable())
		return filter_render_target_texture(filter->context);

	obs_source_t *target = obs_filter_get_target(filter->context);
	return copy_filter_input(filter, obs_source_get_base_width(target), obs_source_get_base_height(target));
}

} // namespace

remap_lens drawn_lens(const lensfold_data *filter, bool right, float aspect)
{
	const eye_mapping m = eye_picture(filter, right, aspect);
	return right ? lens_of(m, filter->right_fov, filter->rotation, filter->right_turn)
		     : lens_of(m, filter->left_fov, filter->rotation, filter->left_turn);
}

namespace {

/* The lens's orientation after the view's turn, as the effect takes it: (I + turn) view - I. */
void turned_lens(const float turn[9], const float view[9], float out[9])
{
	for (int i = 0; i < 3; i++) {
		for (int j = 0; j < 3; j++) {
			double sum = 0;
			for (int k = 0; k < 3; k++)
				sum += (double(turn[3 * i + k]) + (i == k ? 1.0 : 0.0)) * double(view[3 * k + j]);
			out[3 * i + j] = float(sum - (i == j ? 1.0 : 0.0));
		}
	}
}

void view_turn_proc(void *data, calldata_t *cd)
{
	auto *filter = static_cast<lensfold_data *>(data);
	const auto *rotation = static_cast<const float *>(calldata_ptr(cd, "rotation"));
	pthread_mutex_lock(&filter->view_lock);
	filter->view_turned = rotation != nullptr;
	for (int i = 0; i < 9 && rotation; i++)
		filter->view_rotation[i] = rotation[i];
	pthread_mutex_unlock(&filter->view_lock);
}

} // namespace

void add_view_turn_proc(lensfold_data *filter)
{
	proc_handler_add(obs_source_get_proc_handler(filter->context), "void view_turn(in ptr rotation)",
			 view_turn_proc, filter);
}

void draw_eyes(lensfold_data *filter, const char *technique_name)
{
	gs_texture_t *texture = filter_input_texture(filter);
	if (!texture)
		return;

	/* A turned view of fisheye eyes: the lenses' orientations composed with it, the model per
	 * pixel. Other eyes, and every draw without a turn, as they always are. */
	float view[9];
	pthread_mutex_lock(&filter->view_lock);
	const bool turned = filter->view_turned && !filter->input_erp && !filter->input_2d;
	for (int i = 0; i < 9; i++)
		view[i] = filter->view_rotation[i];
	pthread_mutex_unlock(&filter->view_lock);
	float left_turn[9], right_turn[9];
	if (turned) {
		use_extras(filter);
		turned_lens(filter->left_turn, view, left_turn);
		turned_lens(filter->right_turn, view, right_turn);
	}

	gs_technique_t *tech = gs_effect_get_technique(filter->effect, turned ? lensfold::technique_name(filter, true)
									      : eyes_technique(filter, technique_name));
	set_filter_image(filter, texture);

	const bool right_eye = draws_right_eye(filter);
	const bool extras = extras_needed(filter);
	const size_t passes = gs_technique_begin(tech);
	for (size_t i = 0; i < passes; i++) {
		begin_eye_pass(filter, tech, i);
		set_eye(filter, eye_picture(filter, false), filter->left_fov);
		if (extras)
			set_turn(filter, turned ? left_turn : filter->left_turn);
		gs_draw(GS_TRIS, 0, eye_vertex_count);

		if (right_eye) {
			set_eye(filter, eye_picture(filter, true), filter->right_fov);
			if (extras)
				set_turn(filter, turned ? right_turn : filter->right_turn);
			gs_draw(GS_TRIS, eye_vertex_count, eye_vertex_count);
		}

		gs_technique_end_pass(tech);
	}
	gs_technique_end(tech);
}

namespace {

/* The start of a calibration view's drawing: its technique with the input set, or null when there
 * is no input. Calibration sets parameters that are neutral otherwise, so from then on they are
 * set every frame. */
gs_technique_t *calibration_technique(lensfold_data *filter, const char *name, gs_texture_t **texture)
{
	*texture = filter_input_texture(filter);
	if (!*texture)
		return nullptr;
	use_extras(filter);
	gs_technique_t *tech = gs_effect_get_technique(filter->effect, name);
	set_filter_image(filter, *texture);
	gs_effect_set_float(filter->param_lens_projection, float(filter->projection));
	gs_effect_set_float(filter->param_sampling, float(filter->sampling));
	return tech;
}

/* Calibration, lens circles: the input picture over the whole output, each circle drawn on it. */
void draw_circles(lensfold_data *filter)
{
	gs_texture_t *texture = nullptr;
	gs_technique_t *tech = calibration_technique(filter, "DrawCircles", &texture);
	if (!texture)
		return;
	const eye_mapping right = eye_picture(filter, true);
	set_eye(filter, eye_picture(filter, false), filter->left_fov);
	gs_effect_set_vec2(filter->param_circle2_scale, &right.uv_scale);
	gs_effect_set_vec2(filter->param_circle2_offset, &right.uv_offset);
	gs_effect_set_float(filter->param_circle2_fov, filter->right_fov);

	/* A mono output is one square eye, and square eyes in stereo make a 2:1 output: the input
	 * keeps its shape in it, centred, so that the circles are drawn round. Otherwise the output
	 * has the input's shape. */
	float width = static_cast<float>(filter->out_width);
	float height = static_cast<float>(filter->out_height);
	float left = 0.0f, top = 0.0f;
	if ((filter->mono || filter->output.square_eyes) && filter->input_aspect > 0.0f) {
		const float fitted = width * filter->input_aspect;
		if (fitted <= height) {
			top = (height - fitted) * 0.5f;
			height = fitted;
		} else {
			const float across = height / filter->input_aspect;
			left = (width - across) * 0.5f;
			width = across;
		}
	}
	const bool framed = left > 0.0f || top > 0.0f;
	if (framed) {
		gs_matrix_push();
		gs_matrix_translate3f(left, top, 0.0f);
	}
	const size_t passes = gs_technique_begin(tech);
	for (size_t i = 0; i < passes; i++) {
		gs_technique_begin_pass(tech, i);
		gs_draw_sprite(texture, 0, static_cast<uint32_t>(width), static_cast<uint32_t>(height));
		gs_technique_end_pass(tech);
	}
	gs_technique_end(tech);
	if (framed)
		gs_matrix_pop();
}

/* Calibration, eyes overlaid: where each eye goes, both lenses' pictures, the left in red, the
 * right added in cyan. */
void draw_overlay(lensfold_data *filter)
{
	gs_texture_t *texture = nullptr;
	gs_technique_t *tech = calibration_technique(filter, "DrawOverlay", &texture);
	if (!texture)
		return;
	const int32_t eyes = filter->mono ? 1 : 2;

	const size_t passes = gs_technique_begin(tech);
	for (size_t i = 0; i < passes; i++) {
		begin_eye_pass(filter, tech, i);
		for (int32_t e = 0; e < eyes; e++) {
			const uint32_t start = static_cast<uint32_t>(e * eye_vertex_count);
			set_eye(filter, eye_picture(filter, false), filter->left_fov);
			set_turn(filter, filter->left_turn);
			gs_effect_set_float(filter->param_overlay_channel, 0.0f);
			gs_draw(GS_TRIS, start, eye_vertex_count);

			gs_blend_state_push();
			gs_blend_function(GS_BLEND_ONE, GS_BLEND_ONE);
			set_eye(filter, eye_picture(filter, true), filter->right_fov);
			set_turn(filter, filter->right_turn);
			gs_effect_set_float(filter->param_overlay_channel, 1.0f);
			gs_draw(GS_TRIS, start, eye_vertex_count);
			gs_blend_state_pop();
		}
		gs_technique_end_pass(tech);
	}
	gs_technique_end(tech);
}

/* The host draws the target into the filter's render target: 8-bit for SDR, 16-bit float in the target's own space for HDR and extended range. */
bool begin_filter_frame(lensfold_data *filter)
{
	if (filter->frame_space == GS_CS_SRGB)
		return obs_source_process_filter_begin(filter->context, GS_RGBA, OBS_NO_DIRECT_RENDERING);
	return obs_source_process_filter_begin_with_color_space(filter->context,
								gs_get_format_from_space(filter->frame_space),
								filter->frame_space, OBS_NO_DIRECT_RENDERING);
}

void render_frame(lensfold_data *filter)
{
	if (!begin_filter_frame(filter))
		return;

	if (!filter->vbuffer) {
		filter->vbuffer = make_eye_vbuffer();
		if (!filter->vbuffer)
			return;
	}

	obs_source_t *target = obs_filter_get_target(filter->context);
	const uint32_t base_width = obs_source_get_base_width(target);
	const float half_width = static_cast<float>(base_width / 2);
	const float height = static_cast<float>(obs_source_get_base_height(target));
	const float fov = lensfold_constants::legacy_frame_fov;
	filter->input_aspect = input_aspect(base_width, height);
	filter->remap.input_height = height;

	/* The frame parameters and their "_2" twins take the same values. */
	/* clang-format off */
	static constexpr gs_eparam_t *lensfold_data::*frame_params[2][6] = {
		{&lensfold_data::param_sfx,   &lensfold_data::param_sfy,   &lensfold_data::param_w,
		 &lensfold_data::param_h,     &lensfold_data::param_fov,   &lensfold_data::param_rotate},
		{&lensfold_data::param_sfx_2, &lensfold_data::param_sfy_2, &lensfold_data::param_w_2,
		 &lensfold_data::param_h_2,   &lensfold_data::param_fov_2, &lensfold_data::param_rotate_2},
	};
	/* clang-format on */
	const float frame_values[6] = {0.0f, 0.0f, half_width, height, fov, 0.0f};
	for (const auto &params : frame_params) {
		for (size_t i = 0; i < 6; i++)
			gs_effect_set_float(filter->*params[i], frame_values[i]);
	}

	const char *technique = technique_name(filter);

	const frame_geometry g = filter_geometry(filter);
	fill_eye_mesh(filter->vbuffer, g.core_angle_degrees, g.out_width, g.out_height, g.core_width, g.core_height,
		      g.second_eye, g.input_2d);

	if (filter->detection.requested || filter->alignment.requested) {
		if (gs_texture_t *texture = filter_input_texture(filter)) {
			take_detection_frame(filter, texture);
			take_alignment_frame(filter, texture);
		}
	}

	/* The calibration views are for fisheye input, the lenses being fitted. */
	const bool fisheye = !filter->input_erp && !filter->input_2d;
	const bool previous_writes = enable_linear_writes(filter);
	if (fisheye && filter->calibration_view == calibration_circles)
		draw_circles(filter);
	else if (fisheye && filter->calibration_view == calibration_overlay)
		draw_overlay(filter);
	else
		draw_eyes(filter, technique);
	restore_writes(filter, previous_writes);
	if (fisheye && filter->calibration_view != calibration_off) {
		os_atomic_set_long(&filter->last_calibration_view, filter->calibration_view);
		os_atomic_inc_long(&filter->calibration_frames);
	}
}

void calibration_frames_proc(void *data, calldata_t *cd)
{
	auto *filter = static_cast<lensfold_data *>(data);
	const long view = os_atomic_load_long(&filter->last_calibration_view);
	calldata_set_int(cd, "frames", os_atomic_load_long(&filter->calibration_frames));
	calldata_set_string(cd, "view",
			    view == calibration_circles   ? "circles"
			    : view == calibration_overlay ? "overlay"
							  : "");
}

} // namespace

void add_calibration_frames_proc(lensfold_data *filter)
{
	proc_handler_add(obs_source_get_proc_handler(filter->context),
			 "void calibration_frames(out int frames, out string view)", calibration_frames_proc, filter);
}

void video_render(void *data, gs_effect_t *)
{
	auto *filter = static_cast<lensfold_data *>(data);
	const bool previous_linear_srgb = enter_frame_color(filter);
	render_frame(filter);
	leave_frame_color(previous_linear_srgb);
}

} // namespace lensfold
