/* SPDX-License-Identifier: GPL-2.0-or-later */
/* "Align eyes" on the property sheet: the filter's input is read back once on the graphics
 * thread, the eyes' vertical disparity measured on a thread of its own with the lens settings of
 * that moment, and the six orientation settings go back through the host, which delivers them to
 * update() like any other change; the sheet is then rebuilt to show them. */

#include "lensfold-eye-align.h"
#include "lensfold.h"
#include "lensfold-frame-work.h"
#include "eye-align.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <mutex>

namespace lensfold {

namespace {

/* The module's one export, lensfold::align_eyes (its version script keeps every other symbol
 * local), by its mangled name. */
using align_eyes_entry = eye_alignment (*)(const eye_align_picture &, const eye_align_lenses &, eye_align_share);
constexpr char entry_symbol[] =
	"_ZN8lensfold10align_eyesERKNS_17eye_align_pictureERKNS_16eye_align_lensesENS_15eye_align_shareE";
constexpr char module_file[] = "lensfold-eye-align.so";

/* Loaded once for the process and never unloaded: OpenCV's worker threads outlive any call. */
std::mutex load_mutex;
std::atomic<align_eyes_entry> loaded_entry{nullptr};

/* The folder "lensfold" beside the file this function was loaded from: the plug-in's own,
 * whatever the host's search path or the environment say. */
bool module_path(char *path, size_t size)
{
	Dl_info info{};
	if (!dladdr(reinterpret_cast<void *>(&module_path), &info) || !info.dli_fname || info.dli_fname[0] != '/')
		return false;
	const char *slash = strrchr(info.dli_fname, '/');
	const int n =
		snprintf(path, size, "%.*s/lensfold/%s", int(slash - info.dli_fname), info.dli_fname, module_file);
	return n > 0 && size_t(n) < size;
}

void measure(obs_source_t *source, const work_frame &frame)
{
	obs_data_t *settings = obs_source_get_settings(source);
	eye_align_share share = eye_align_share::split;
	const eye_align_lenses lenses =
		lenses_from_settings([&](const char *key) { return obs_data_get_double(settings, key); },
				     [&](const char *key) { return obs_data_get_string(settings, key); },
				     [&](const char *key) { return obs_data_get_bool(settings, key); }, share);
	/* The orientations before, to log what this run adds to them. */
	obs_data_t *before = obs_data_create();
	for (const char *key : {"left_yaw_degrees", "left_pitch_degrees", "left_roll_degrees", "right_yaw_degrees",
				"right_pitch_degrees", "right_roll_degrees"})
		obs_data_set_double(before, key, obs_data_get_double(settings, key));
	obs_data_release(settings);
	const eye_align_picture picture = {frame.rgba, frame.width, frame.height, frame.stride, 4};
	const align_eyes_entry align = loaded_entry.load();
	if (!align) {
		blog(LOG_WARNING, "[Lensfold] Couldn't align the eyes: the alignment module is not loaded");
		return;
	}
	const eye_alignment a = align(picture, lenses, share);
	if (!a.found) {
		blog(LOG_WARNING, "[Lensfold] Couldn't align the eyes: %s", a.reason.c_str());
		obs_data_release(before);
		return;
	}
	obs_data_t *turns = obs_data_create();
	for (const eye_turn_setting &t : orientation_settings(a))
		obs_data_set_double(turns, t.key, t.degrees);
	auto added = [&](const char *key) {
		return obs_data_get_double(turns, key) - obs_data_get_double(before, key);
	};
	/* What this run turned, not the totals: a second run shows how little was left. */
	blog(LOG_INFO,
	     "[Lensfold] Aligned the eyes in %ux%u: %s; this run turned the left lens by yaw %+.3f, pitch "
	     "%+.3f, roll %+.3f and the right lens by yaw %+.3f, pitch %+.3f, roll %+.3f degrees",
	     frame.width, frame.height, eye_alignment_summary(a).c_str(), added("left_yaw_degrees"),
	     added("left_pitch_degrees"), added("left_roll_degrees"), added("right_yaw_degrees"),
	     added("right_pitch_degrees"), added("right_roll_degrees"));
	obs_data_release(before);
	set_through_host(source, turns);
}

} // namespace

bool load_eye_alignment(char *why, size_t size)
{
	if (loaded_entry.load())
		return true;
	std::lock_guard<std::mutex> lock(load_mutex);
	if (loaded_entry.load())
		return true;
	char path[4096];
	if (!module_path(path, sizeof(path))) {
		snprintf(why, size, "Eyes not aligned: the plug-in could not tell its own folder, where %s lies",
			 module_file);
		blog(LOG_WARNING, "[Lensfold] Couldn't align the eyes: the plug-in's own folder is unknown");
		return false;
	}
	void *module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
	const char *error = module ? nullptr : dlerror();
	void *entry = module ? dlsym(module, entry_symbol) : nullptr;
	if (module && !entry) {
		error = "it has no alignment entry (a module of another version)";
		dlclose(module);
	}
	if (!entry) {
		snprintf(why, size,
			 "Eyes not aligned: the alignment module %s is missing or could not be loaded (%s). "
			 "Install lensfold again (scripts/install-user, or the package), with OpenCV.",
			 path, error ? error : "unknown error");
		blog(LOG_WARNING, "[Lensfold] Couldn't align the eyes: couldn't load %s: %s", path,
		     error ? error : "unknown error");
		return false;
	}
	blog(LOG_INFO, "[Lensfold] Loaded the eye alignment from %s", path);
	loaded_entry.store(reinterpret_cast<align_eyes_entry>(entry));
	return true;
}

void take_alignment_frame(lensfold_data *filter, gs_texture_t *texture)
{
	if (!take_frame_request(filter->alignment))
		return;
	/* The render thread runs update(), so the layout fields are current here; refused before a
	 * frame is read back, with the reason the converter gives. */
	const input_layout layout = {!filter->input_erp && !filter->input_2d, filter->input_erp, filter->input_2d,
				     filter->mono};
	if (const char *why = eye_alignment_unavailable(layout)) {
		blog(LOG_WARNING, "[Lensfold] Couldn't align the eyes: %s", why);
		return;
	}
	start_frame_work(filter, filter->alignment, texture, measure);
}

} // namespace lensfold
