/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Module entry, registration of the "lensfold" filter and the instance lifecycle. */

#include "lensfold-module.h"
#include "lensfold.h"
#include "lensfold-frame-work.h"
#include "lensfold-color.h"
#include "lensfold-detail.h"
#include "lensfold-projection-mesh.h"
#include "remap-table-proc.h"
#include "lensfold-render.h"
#include "lensfold-settings.h"
#include "constants.h"
#include "render-target.h"

#include <cstring>

namespace lensfold {

// Registers one OBS video filter and manages what each instance owns. OBS first stores the module
// pointer here, then obs_module_load fills the callback table and registers it. Each instance is
// one zeroed lensfold_data that create returns and OBS passes back to the other callbacks until
// destroy frees it. The pointer must be set before the first create, which uses it to find the
// effect file.
obs_module_t *lensfold_module;

namespace {

// Static storage starts zeroed, so a callback that obs_module_load doesn't set stays null.
obs_source_info lensfold_info;

const char *get_name(void *)
{
	return "lensfold";
}

void *create(obs_data_t *settings, obs_source_t *source)
{
	auto *filter = static_cast<lensfold_data *>(bmalloc(sizeof(lensfold_data)));
	// Later code relies on the zeros: a null vbuffer is skipped in destroy, and with running false
	// end_frame_work returns without joining a thread that never existed.
	memset(filter, 0, sizeof(*filter));

	char *effect_path = obs_find_module_file(lensfold_module, "fisheye.effect");
	filter->context = source;

	obs_enter_graphics();
	filter->effect = gs_effect_create_from_file(effect_path, nullptr);
	obs_leave_graphics();

	bfree(effect_path);

	// At this point the struct is all there is to undo: the locks aren't initialised and no
	// procedure has been given the filter yet.
	if (!filter->effect) {
		bfree(filter);
		return nullptr;
	}
	pthread_mutex_init(&filter->sheet_lock, nullptr);
	pthread_mutex_init(&filter->view_lock, nullptr);
	log_software_lag_once();

	/* clang-format off */
	static constexpr effect_param frame_params[] = {
		{&lensfold_data::param_sfx,              "g_sfx"},
		{&lensfold_data::param_sfy,              "g_sfy"},
		{&lensfold_data::param_w,                "g_w"},
		{&lensfold_data::param_h,                "g_h"},
		{&lensfold_data::param_fov,              "g_fov"},
		{&lensfold_data::param_rotate,           "g_rotate"},
		{&lensfold_data::param_sfx_2,            "g_sfx_2"},
		{&lensfold_data::param_sfy_2,            "g_sfy_2"},
		{&lensfold_data::param_w_2,              "g_w_2"},
		{&lensfold_data::param_h_2,              "g_h_2"},
		{&lensfold_data::param_fov_2,            "g_fov_2"},
		{&lensfold_data::param_rotate_2,         "g_rotate_2"},
		{&lensfold_data::param_uv_scale,         "uv_scale"},
		{&lensfold_data::param_uv_offset,        "uv_offset"},
		{&lensfold_data::param_fov_radians,      "fov_radians"},
		{&lensfold_data::param_rotation_radians, "rotation_radians"},
	};
	/* clang-format on */
	look_up_params(filter, frame_params);
	add_mesh_export_proc(filter);
	add_remap_table_proc(filter);
	add_projection_mesh_proc(filter);
	add_calibration_frames_proc(filter);
	add_view_turn_proc(filter);

	/* The host delivers the settings to update(), as for every later change. */
	obs_source_update(filter->context, settings);
	return filter;
}

void destroy(void *data)
{
	auto *filter = static_cast<lensfold_data *>(data);
	// Joins a running measurement before the filter is freed. If destroy runs on the measurement's
	// own thread, the thread is detached instead, and run_job afterwards touches only its job.
	end_frame_work(filter->detection);
	end_frame_work(filter->alignment);

	// Graphics objects may only be destroyed inside the graphics context.
	obs_enter_graphics();
	gs_effect_destroy(filter->effect);
	if (filter->vbuffer)
		gs_vertexbuffer_destroy(filter->vbuffer);
	gs_texrender_destroy(filter->input_copy);
	release_remap(&filter->remap);
	obs_leave_graphics();

	pthread_mutex_destroy(&filter->sheet_lock);
	pthread_mutex_destroy(&filter->view_lock);
	bfree(filter);
}

// Reports 0 until a size is set. The field is signed, so -1 would come out as 4294967295.
uint32_t get_width(void *data)
{
	return static_cast<uint32_t>(static_cast<lensfold_data *>(data)->out_width);
}

uint32_t get_height(void *data)
{
	return static_cast<uint32_t>(static_cast<lensfold_data *>(data)->out_height);
}

} // namespace

} // namespace lensfold

MODULE_EXPORT void obs_module_set_pointer(obs_module_t *module)
{
	lensfold::lensfold_module = module;
}

MODULE_EXPORT uint32_t obs_module_ver(void)
{
	return lensfold_constants::module_api_version;
}

MODULE_EXPORT bool obs_module_load(void)
{
	using namespace lensfold;
	// Saved scenes refer to the filter by this id, so changing it would orphan existing filters.
	lensfold_info.id = "lensfold";
	lensfold_info.type = OBS_SOURCE_TYPE_FILTER;
	lensfold_info.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_SRGB;
	lensfold_info.get_name = get_name;
	lensfold_info.create = create;
	lensfold_info.destroy = destroy;
	lensfold_info.get_width = get_width;
	lensfold_info.get_height = get_height;
	lensfold_info.get_defaults = get_defaults;
	lensfold_info.get_properties = get_properties;
	lensfold_info.update = update;
	lensfold_info.video_tick = video_tick;
	lensfold_info.video_render = video_render;
	lensfold_info.video_get_color_space = video_get_color_space;

	// The table must be complete by now; the size tells OBS which fields this build's struct has.
	obs_register_source_s(&lensfold_info, sizeof(lensfold_info));

	choose_render_target_path();
	return true;
}
