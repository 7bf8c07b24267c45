#pragma once

/* Shared declarations of the lensfold filter: the instance record, the detail-level table and
 * the functions that the filter's files call across each other. */

#include <obs-module.h>
#include <graphics/vec2.h>
#include <graphics/vec3.h>

#include <array>
#include <cstdint>
#include <pthread.h>

/* What the property sheet needs of the last tick: the sheet runs on the UI thread, the tick on the
 * video thread, so the tick publishes a copy under a lock. */
struct sheet_sizes {
	bool valid; /* false until the first tick */
	int32_t out_width, out_height, core_width, core_height;
	float core_angle_degrees;
	bool second_eye, input_2d;
};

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

	pthread_mutex_t sheet_lock;
	sheet_sizes sheet; /* guarded by sheet_lock */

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

	/* Circle detection: asked for by the sheet's button, started by the next render, the fit
	 * running on detect_thread. */
	volatile bool detect_requested;
	bool detect_running;
	pthread_t detect_thread;
};

enum lens_projection_kind { projection_equidistant = 0, projection_equisolid = 1, projection_stereographic = 2 };
enum calibration_view_kind { calibration_off = 0, calibration_circles = 1, calibration_overlay = 2 };
/* As the effect numbers them: balanced, the default, is its zero. */
enum sampling_kind { sampling_balanced = 0, sampling_fast = 1, sampling_sharp = 2 };

/* The rotation a lens's yaw, pitch and roll (radians) turn its view by, minus the identity: yaw
 * after pitch after roll, R = Ry(yaw) Rx(pitch) Rz(roll), applied to the viewing direction
 * (x right, y up, z along the lens), so that the output's centre looks at the lens's direction
 * of longitude yaw and latitude pitch. */
void orientation_turn(float yaw, float pitch, float roll, float turn[9]);

struct detail_level {
	const char *key;
	float core_scale;
	float output_scale;
	float core_fov_fraction;
};

/* Twelve slots: the six levels, then empty rows. An unknown "detail" setting selects slot 7. */
constexpr size_t detail_level_count = 6;
constexpr int32_t unknown_detail_index = 7;
extern const std::array<detail_level, 12> detail_levels;
/* What the property sheet calls levels 0 to 5. */
extern const std::array<const char *, detail_level_count> detail_level_texts;

/* lensfold-module.cpp */
extern obs_module_t *lensfold_module;

/* lensfold-settings.cpp */
obs_properties_t *get_properties(void *data);
void get_defaults(obs_data_t *settings);
void update(void *data, obs_data_t *settings);
float degrees_to_radians(float degrees);
int32_t find_detail_index(const char *key);

/* lensfold-detail.cpp */
int32_t scaled_length(int32_t base, float factor, bool round_to_16);
bool layout_base_size(obs_source_t *context, bool mono, bool input_2d, int32_t &width, int32_t &height);
bool detail_base_size(const lensfold_data *filter, int32_t &width, int32_t &height);
sheet_sizes published_sizes(lensfold_data *filter);
float core_angle_degrees(const lensfold_data *filter);
void video_tick(void *data, float seconds);

/* lensfold-mesh.cpp */
struct eye_lattice {
	std::array<vec2, 16> positions;
	std::array<vec2, 16> uvs;
};
constexpr int32_t eye_vertex_count = 54;
constexpr int32_t mesh_vertex_count = 2 * eye_vertex_count;

gs_vertbuffer_t *make_eye_vbuffer();
bool eyes_side_by_side(bool second_eye, bool input_2d);
eye_lattice build_eye_lattice(float core_angle_degrees, int32_t out_width, int32_t out_height, int32_t core_width,
			      int32_t core_height, bool second_eye, bool input_2d);
float right_eye_shift(int32_t out_width, int32_t out_height, bool input_2d);
int32_t triangulate_eye(const eye_lattice &lattice, vec3 *points, vec2 *uvs);
void fill_eye_mesh(gs_vertbuffer_t *vbuffer, float core_angle_degrees, int32_t out_width, int32_t out_height,
		   int32_t core_width, int32_t core_height, bool second_eye, bool input_2d);

/* lensfold-mesh-export.cpp */
bool write_unsquish_mesh(const char *path, float core_angle_degrees, int32_t out_width, int32_t out_height,
			 int32_t core_width, int32_t core_height, bool second_eye, bool input_2d,
			 int *error_code = nullptr);

/* lensfold-circle-detect.cpp */
void request_circle_detection(lensfold_data *filter);
void take_detection_frame(lensfold_data *filter, gs_texture_t *texture);
void end_circle_detection(lensfold_data *filter);

/* lensfold-color.cpp */
gs_color_space target_color_space(const lensfold_data *filter);
gs_color_space video_get_color_space(void *data, size_t count, const gs_color_space *preferred_spaces);
/* Chooses the frame's space and sRGB handling; returns libobs's linear-sRGB setting to restore. */
bool enter_frame_color(lensfold_data *filter);
void leave_frame_color(bool previous_linear_srgb);
/* Sets the effect's "image", sampled as linear light when the frame is. */
void set_filter_image(const lensfold_data *filter, gs_texture_t *texture);
/* Around the filter's own drawing: sRGB writes when the frame is linear. */
bool enable_linear_writes(const lensfold_data *filter);
void restore_writes(const lensfold_data *filter, bool previous);
/* The public path's copy of the input, of the format the space needs: copy, or a new one. */
gs_texrender_t *fit_input_copy(gs_texrender_t *copy, gs_color_space space);
bool begin_input_copy(gs_texrender_t *copy, uint32_t width, uint32_t height, gs_color_space space);
/* An 8-bit sRGB copy of a float picture, for the circle fit; the caller destroys it. */
gs_texrender_t *sdr_detection_copy(gs_texture_t *texture, gs_color_space space);

/* lensfold-render.cpp */
void video_render(void *data, gs_effect_t *effect);
void draw_eyes(lensfold_data *filter, const char *technique_name);
