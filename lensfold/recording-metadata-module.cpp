/* lensfold-vr180: a small OBS Studio module beside lensfold.so. When a recording stops while the
 * current scene shows an enabled lensfold filter with VR180 output, it writes the VR180 metadata
 * into the recorded file from a thread of its own, replacing the file only with a complete and
 * checked copy, as lensfold-convert --inject-metadata does. Its own module, so that lensfold.so
 * keeps its three exports and needs neither OBS Studio's frontend nor FFmpeg. */

#include "settings-table.h"
#include "vr180-inject.h"

#include <obs-frontend-api.h>
#include <obs-module.h>
#include <util/config-file.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

OBS_DECLARE_MODULE()

namespace {

/* The off switch, in OBS Studio's global.ini; on unless set to false. */
constexpr const char *switch_section = "Lensfold";
constexpr const char *switch_key = "WriteVR180Metadata";

bool switched_on()
{
	config_t *config = obs_frontend_get_global_config();
	return !config || !config_has_user_value(config, switch_section, switch_key) ||
	       config_get_bool(config, switch_section, switch_key);
}

void toggle_switch(void *)
{
	config_t *config = obs_frontend_get_global_config();
	if (!config)
		return;
	const bool on = !switched_on();
	config_set_bool(config, switch_section, switch_key, on);
	config_save_safe(config, "tmp", nullptr);
	blog(LOG_INFO, "[Lensfold] VR180 metadata after recording: %s", on ? "on" : "off");
}

/* What the scene shows: the layout of the first enabled lensfold filter with VR180 output. */
struct scene_search {
	bool found = false;
	eye_layout layout = eye_layout::stereo;
	bool flat_only = false; /* a lensfold filter is there, but makes 2D video */
	int depth = 0;
};

void search_source(obs_source_t *source, scene_search &s);

void look_at_filter(obs_source_t *, obs_source_t *filter, void *param)
{
	auto &s = *static_cast<scene_search *>(param);
	if (s.found || strcmp(obs_source_get_unversioned_id(filter), "lensfold") != 0 || !obs_source_enabled(filter))
		return;
	obs_data_t *settings = obs_source_get_settings(filter);
	const bool flat =
		strcmp(obs_data_get_string(settings, lensfold::setting_key(lensfold::setting_id::vformat)), "2D") == 0;
	const bool mono = strcmp(obs_data_get_string(settings, lensfold::setting_key(lensfold::setting_id::sformat)),
				 "mono") == 0;
	obs_data_release(settings);
	if (flat) {
		s.flat_only = true;
		return;
	}
	s.found = true;
	s.layout = mono ? eye_layout::mono : eye_layout::stereo;
}

bool look_at_item(obs_scene_t *, obs_sceneitem_t *item, void *param)
{
	auto &s = *static_cast<scene_search *>(param);
	if (obs_sceneitem_visible(item))
		search_source(obs_sceneitem_get_source(item), s);
	return !s.found;
}

void search_source(obs_source_t *source, scene_search &s)
{
	obs_source_enum_filters(source, look_at_filter, &s);
	/* Nested scenes and groups, to a depth no real collection reaches (a scene may hold itself
	 * through another). */
	obs_scene_t *scene = obs_scene_from_source(source);
	if (!scene)
		scene = obs_group_from_source(source);
	if (!scene || s.found || s.depth >= 16)
		return;
	s.depth++;
	obs_scene_enum_items(scene, look_at_item, &s);
	s.depth--;
}

std::mutex workers_mutex;
std::vector<std::thread> workers;
void write_metadata(std::string path, eye_layout layout)
{
	inject_request request;
	request.input = request.output = path;
	request.layout = layout;
	std::vector<std::string> notices;
	std::string error;
	const inject_status done = inject_vr180_metadata(request, notices, error);
	for (const std::string &n : notices)
		blog(LOG_INFO, "[Lensfold] %s: %s", path.c_str(), n.c_str());
	if (done == inject_status::done)
		blog(LOG_INFO, "[Lensfold] VR180 metadata written into %s (%s)", path.c_str(),
		     layout == eye_layout::mono ? "mono" : "stereo left-right");
	else if (done == inject_status::already_present)
		blog(LOG_INFO, "[Lensfold] VR180 metadata skipped for %s: it carries spherical metadata already",
		     path.c_str());
	else
		blog(LOG_WARNING, "[Lensfold] VR180 metadata failed for %s: %s", path.c_str(), error.c_str());
}

void recording_stopped()
{
	char *last = obs_frontend_get_last_recording();
	const std::string path = last ? last : "";
	bfree(last);
	auto skip = [&](const char *why) {
		blog(LOG_INFO, "[Lensfold] VR180 metadata skipped for %s: %s",
		     path.empty() ? "the recording" : path.c_str(), why);
	};
	if (path.empty())
		return skip("OBS Studio names no recorded file");
	if (!switched_on())
		return skip("switched off (Tools menu, or WriteVR180Metadata in global.ini)");
	if (video_container(path).empty())
		return skip("only MP4 and MKV recordings are handled");
	obs_source_t *scene = obs_frontend_get_current_scene();
	scene_search s;
	if (scene)
		search_source(scene, s);
	obs_source_release(scene);
	if (!s.found)
		return skip(s.flat_only ? "the scene's lensfold filter makes 2D video"
					: "the scene has no enabled lensfold filter");
	/* Copying a long recording takes a while: never on OBS Studio's UI thread. */
	std::lock_guard<std::mutex> lock(workers_mutex);
	workers.emplace_back(write_metadata, path, s.layout);
}

void on_frontend_event(enum obs_frontend_event event, void *)
{
	if (event == OBS_FRONTEND_EVENT_RECORDING_STOPPED)
		recording_stopped();
}

} // namespace

bool obs_module_load(void)
{
	obs_frontend_add_event_callback(on_frontend_event, nullptr);
	obs_frontend_add_tools_menu_item("Lensfold: VR180 metadata after recording (on/off)", toggle_switch, nullptr);
	return true;
}

void obs_module_unload(void)
{
	obs_frontend_remove_event_callback(on_frontend_event, nullptr);
	/* A copy under way is completed: OBS Studio waits for it on exit. */
	std::lock_guard<std::mutex> lock(workers_mutex);
	for (std::thread &t : workers)
		t.join();
	workers.clear();
}
