/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* The instance record of the lensfold filter, which every file of the filter reads or writes. */

#include "lensfold-detail.h"
#include "lensfold-frame-work.h"
#include "remap-texture.h"
#include "settings-table.h"

#include <obs-module.h>

#include <cstdint>
#include <pthread.h>

namespace lensfold {

struct lensfold_data {
	obs_source_t *context;

	gs_effect_t *effect;
	gs_eparam_t *param_sfx;
	gs_eparam_t *param_sfy;
	gs_eparam_t *param_w;
	gs_eparam_t *param_h;
	gs_eparam_t *param_fov;
	gs_eparam_t *param_rotate;
	gs_eparam_t *param_sfx_2;
	gs_eparam_t *param_sfy_2;
	gs_eparam_t *param_w_2;
	gs_eparam_t *param_h_2;
	gs_eparam_t *param_fov_2;
	gs_eparam_t *param_rotate_2;
	gs_eparam_t *param_uv_scale;
	gs_eparam_t *param_uv_offset;
	gs_eparam_t *param_fov_radians;
	gs_eparam_t *param_rotation_radians;

	int32_t out_width;
	int32_t out_height;
	int32_t core_width;
	int32_t core_height;

	bool input_erp;
	bool mono;
	bool input_2d;
	/* The left lens records into the right half: each lens's circle lies half a frame width
	 * from its settings' centre, towards the other half. */
	bool lenses_swapped;
	float left_center_x;
	float left_center_y;
	float left_diameter;
	float left_fov;
	float right_center_x;
	float right_center_y;
	float right_diameter;
	float right_fov;
	float rotation;

	gs_vertbuffer_t *vbuffer;
	int32_t detail;
	output_choice output; /* the eyes' size before the detail level */

	/* Our own copy of the filter's input, used only when the running libobs is not the one
	 * the module was built against (see render-target.c); created on first use. */
	gs_texrender_t *input_copy;

	/* The colour space the current frame renders in, its target's, and whether it samples and
	 * writes linear light (see lensfold-color.cpp); set at the start of every frame. */
	gs_color_space frame_space;
	bool frame_linear;

	/* The target's height over its width at the last render: a circle diameter is a fraction of
	 * the height, and this turns it into texture units across the frame. */
	float input_aspect;

	/* The fisheye eyes' lens model ahead of time (lensfold-remap.cpp). */
	lens_remap remap;

	/* What the property sheet needs of the last tick: the sheet runs on the UI thread, the tick on
	 * the video thread, so the tick publishes a copy under a lock. */
	pthread_mutex_t sheet_lock;
	frame_geometry sheet; /* guarded by sheet_lock */
	bool sheet_valid;     /* guarded by sheet_lock; false until the first tick */

	/* Calibration settings, all neutral by default. Each lens's orientation as its rotation
	 * matrix minus the identity (row-major), so that the neutral one is exactly zero. */
	float left_turn[9];
	float right_turn[9];
	int32_t projection;       /* lens_projection_kind */
	int32_t calibration_view; /* calibration_view_kind */
	int32_t sampling;         /* sampling_kind */
	bool extras_set;          /* the effect has had calibration values; their handles are looked up */
	gs_eparam_t *param_turn_x;
	gs_eparam_t *param_turn_y;
	gs_eparam_t *param_turn_z;
	gs_eparam_t *param_lens_projection;
	gs_eparam_t *param_circle2_scale;
	gs_eparam_t *param_circle2_offset;
	gs_eparam_t *param_circle2_fov;
	gs_eparam_t *param_overlay_channel;
	gs_eparam_t *param_sampling;

	/* The sheet's measuring buttons: "Detect lens circles" and "Align eyes". */
	frame_work detection;
	frame_work alignment;

	/* A turn of the view, set by a host through the procedure "view_turn" (lensfold-render.h)
	 * for each frame it stabilises: while on, the fisheye eyes show the direction rotation d
	 * (row-major) for the output direction d, before each lens's own orientation. */
	pthread_mutex_t view_lock;
	bool view_turned;       /* guarded by view_lock */
	float view_rotation[9]; /* guarded by view_lock */

	/* Frames drawn with a calibration view, and the last view drawn (calibration_view_kind):
	 * written by the render, read by the procedure "calibration_frames", through which the
	 * recording module sees a view that was on for a moment between its looks. */
	volatile long calibration_frames;
	volatile long last_calibration_view;
};

/* An effect parameter's handle in the record and its name in fisheye.effect. */
struct effect_param {
	gs_eparam_t *lensfold_data::*handle;
	const char *name;
};

/* Looks the parameters' handles up, in the order given. */
template<size_t N> void look_up_params(lensfold_data *filter, const effect_param (&params)[N])
{
	for (const effect_param &p : params)
		filter->*p.handle = gs_effect_get_param_by_name(filter->effect, p.name);
}

} // namespace lensfold
