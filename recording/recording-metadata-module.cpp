/* SPDX-License-Identifier: GPL-2.0-or-later */
/* lensfold-vr180: a small OBS Studio module beside lensfold.so. When a recording stops while the
 * current scene shows an enabled lensfold filter with VR180 output, and the recorded frame was
 * exactly that filter's output filling the canvas with no calibration view on, it writes the VR180
 * metadata into the recorded file from a thread of its own, replacing the file only with a
 * complete and checked copy, as lensfold-convert --inject-metadata does; and into the MP4 that
 * OBS's automatic remux makes of it. It also sets OBS's canvas to a filter's output size for the
 * filter's sheet (the procedure lensfold_fit_canvas). Its own module, so that lensfold.so keeps
 * its three exports and needs neither OBS Studio's frontend nor FFmpeg. */

#include "projection-mesh-client.h"
#include "settings-object.h"
#include "vr180-inject.h"

#include <obs-frontend-api.h>
#include <obs-module.h>
#include <obs.hpp>
#include <util/config-file.h>
#include <graphics/matrix4.h>
#include <util/platform.h>

#include <QAction>
#include <QMainWindow>
#include <QStatusBar>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <utility>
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

void set_switch(bool on)
{
	config_t *config = obs_frontend_get_global_config();
	if (!config)
		return;
	config_set_bool(config, switch_section, switch_key, on);
	config_save_safe(config, "tmp", nullptr);
	blog(LOG_INFO, "[Lensfold] VR180 metadata after recording: %s", on ? "on" : "off");
}

/* What the scene shows: the layout of the first enabled lensfold filter with VR180 output, its
 * calibration view, and whether its picture fills the canvas exactly. */
struct scene_search {
	bool found = false;
	eye_layout layout = eye_layout::stereo;
	mesh_projection mesh;             /* a detail level's: the mesh that unsquishes its eyes */
	std::string mesh_failure;         /* why the filter gave none, where it should */
	bool flat_only = false;           /* a lensfold filter is there, but makes 2D video */
	std::string calibration;          /* the filter's calibration view when one is on */
	std::string fit_problem;          /* why the canvas is not the filter's picture, pixel for pixel */
	OBSWeakSourceAutoRelease filter;  /* the filter found */
	long long calibration_frames = 0; /* drawn with a calibration view so far, as it counts them */
	std::string drawn_view;           /* the last view it drew */
	int depth = 0;
};

void search_source(obs_source_t *source, scene_search &s);

bool is_lensfold(obs_source_t *filter)
{
	return strcmp(obs_source_get_unversioned_id(filter), "lensfold") == 0;
}

/* The calibration view the filter's settings draw, or "" when none: the views draw over fisheye
 * input only, and the filter takes any other value as off. */
std::string calibration_view_of(obs_data_t *settings)
{
	const char *view = obs_data_get_string(settings, lensfold::setting_key(lensfold::setting_id::calibration_view));
	const bool drawn = strcmp(view, "circles") == 0 || strcmp(view, "overlay") == 0;
	return drawn && lensfold::layout_of(settings).fisheye ? view : "";
}

void look_at_filter(obs_source_t *, obs_source_t *filter, void *param)
{
	auto &s = *static_cast<scene_search *>(param);
	if (s.found || !is_lensfold(filter) || !obs_source_enabled(filter))
		return;
	const OBSDataAutoRelease settings = obs_source_get_settings(filter);
	const lensfold::input_layout layout = lensfold::layout_of(settings);
	s.calibration = calibration_view_of(settings);
	if (layout.flat) {
		s.flat_only = true;
		return;
	}
	s.found = true;
	s.filter = obs_source_get_weak_source(filter);
	s.layout = layout.mono ? eye_layout::mono : eye_layout::stereo;
	if (!filter_mesh_projection(filter, lensfold::projection_mesh_output, 0, 0, s.mesh, s.mesh_failure))
		s.mesh = {};
	calldata_t cd;
	calldata_init(&cd);
	if (proc_handler_call(obs_source_get_proc_handler(filter), "calibration_frames", &cd)) {
		s.calibration_frames = calldata_int(&cd, "frames");
		const char *view = calldata_string(&cd, "view");
		s.drawn_view = view ? view : "";
	}
	calldata_free(&cd);
}

/* Whether the item shows its source's picture on the canvas pixel for pixel and fills it: its
 * source as large as the canvas, placed at 0, 0, neither scaled, turned nor cropped. "" when it
 * does, else why not and what to do. */
std::string fill_problem(obs_sceneitem_t *item)
{
	obs_video_info ovi = {};
	if (!obs_get_video_info(&ovi))
		return "OBS has no video";
	obs_source_t *source = obs_sceneitem_get_source(item);
	const uint32_t width = obs_source_get_width(source), height = obs_source_get_height(source);
	char text[1024];
	if (width != ovi.base_width || height != ovi.base_height) {
		snprintf(text, sizeof(text),
			 "the picture of \"%s\" is %u x %u, the canvas %u x %u; press \"Fit the canvas to this "
			 "output\" in the lensfold filter's properties (or set Settings > Video, Base and Output "
			 "resolution, to %u x %u) and record again",
			 obs_source_get_name(source), width, height, ovi.base_width, ovi.base_height, width, height);
		return text;
	}
	matrix4 box;
	obs_sceneitem_get_box_transform(item, &box);
	obs_sceneitem_crop crop = {};
	obs_sceneitem_get_crop(item, &crop);
	auto near = [](float a, double b) {
		return std::fabs(double(a) - b) < 0.01;
	};
	const bool fills = near(box.x.x, width) && near(box.x.y, 0) && near(box.y.x, 0) && near(box.y.y, height) &&
			   near(box.t.x, 0) && near(box.t.y, 0) && !crop.left && !crop.top && !crop.right &&
			   !crop.bottom;
	if (fills)
		return "";
	snprintf(text, sizeof(text),
		 "\"%s\" does not fill the canvas pixel for pixel (moved, scaled, turned or cropped); "
		 "right-click it, Transform > Reset Transform, and record again",
		 obs_source_get_name(source));
	return text;
}

bool look_at_item(obs_scene_t *, obs_sceneitem_t *item, void *param)
{
	auto &s = *static_cast<scene_search *>(param);
	if (obs_sceneitem_visible(item)) {
		search_source(obs_sceneitem_get_source(item), s);
		/* Found through this item: it must fill its scene, at every level of nesting. */
		if (s.found && s.fit_problem.empty())
			s.fit_problem = fill_problem(item);
	}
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

/* The copies under way, each on a thread of its own; a finished one is joined at the next
 * recording's start or stop, or at unload, whichever comes first. */
struct worker {
	std::thread thread;
	std::shared_ptr<std::atomic<bool>> done;
};
std::mutex workers_mutex;
std::vector<worker> workers;

/* Joins the workers that have finished. Under workers_mutex. */
void join_finished_workers()
{
	for (auto w = workers.begin(); w != workers.end();) {
		if (!*w->done) {
			++w;
			continue;
		}
		w->thread.join();
		w = workers.erase(w);
	}
}

void write_metadata(std::string path, eye_layout layout, const mesh_projection &mesh)
{
	inject_request request;
	request.input = request.output = path;
	request.layout = layout;
	request.mesh = mesh;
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

/* The file OBS's automatic remux makes of a Matroska recording: the same name in .mp4, when the
 * profile has it remux. OBS writes it after the recording stopped, from the recorded file. */
std::string remuxed_file(const std::string &path)
{
	config_t *profile = obs_frontend_get_profile_config();
	if (!profile || !config_get_bool(profile, "Video", "AutoRemux") || video_container(path) != "matroska")
		return "";
	const size_t dot = path.find_last_of('.');
	return dot == std::string::npos ? "" : path.substr(0, dot) + ".mp4";
}

std::atomic<bool> unloading{false};

/* The size of a file, or -1 when there is none. */
long long file_size(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

/* Waits for OBS's remux to complete the MP4, then writes the metadata into it. The remux copies
 * the packets but drops the spherical metadata. Complete is: there, its size unchanged for a
 * second, and readable as a whole by the copy; a file still growing fails the copy's read-back
 * and is tried again until the deadline. */
void tag_remuxed(const std::string &mp4, eye_layout layout, const mesh_projection &mesh, long long recorded_size)
{
	const char *fix = "run lensfold-convert --inject-metadata --in-place";
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30) +
			      std::chrono::milliseconds(recorded_size / (20 * 1024)); /* 20 MB/s at least */
	long long last = -2;
	int steady = 0;
	std::string error;
	while (!unloading && std::chrono::steady_clock::now() < deadline) {
		std::this_thread::sleep_for(std::chrono::milliseconds(250));
		const long long size = file_size(mp4);
		steady = size > 0 && size == last ? steady + 1 : 0;
		last = size;
		if (steady < 4)
			continue;
		inject_request request;
		request.input = request.output = mp4;
		request.layout = layout;
		request.mesh = mesh;
		std::vector<std::string> notices;
		const inject_status done = inject_vr180_metadata(request, notices, error);
		if (done == inject_status::done) {
			blog(LOG_INFO, "[Lensfold] VR180 metadata written into %s (%s), OBS's remux of the recording",
			     mp4.c_str(), layout == eye_layout::mono ? "mono" : "stereo left-right");
			return;
		}
		if (done == inject_status::already_present)
			return;
		steady = 0;
	}
	blog(LOG_WARNING,
	     "[Lensfold] VR180 metadata not written into %s, OBS's remux of the recording (%s): %s %s%s, or "
	     "upload the .mkv, which has it",
	     mp4.c_str(), error.empty() ? "it was not complete in time" : error.c_str(), fix,
	     layout == eye_layout::mono ? "--sformat mono " : "", mp4.c_str());
}

void write_metadata_and_remux(std::string path, eye_layout layout, mesh_projection mesh, std::string mp4)
{
	const long long size = file_size(path);
	write_metadata(path, layout, mesh);
	if (!mp4.empty())
		tag_remuxed(mp4, layout, mesh, size);
}

std::string calibration_reason(const std::string &view)
{
	return "the lensfold filter's calibration view (\"" + view +
	       "\") was on, so the picture is no VR180 eyes; set \"Calibration view\" to Off and record again";
}

/* Why the recording under way must not be tagged VR180, from what the current scene shows; "" when
 * it may. found tells whether there is a VR180 filter at all. */
std::string untagged_reason(scene_search &s)
{
	if (const OBSSourceAutoRelease scene = obs_frontend_get_current_scene())
		search_source(scene, s);
	if (!s.found)
		return "";
	if (!s.calibration.empty())
		return calibration_reason(s.calibration);
	if (!s.fit_problem.empty())
		return s.fit_problem;
	obs_video_info ovi = {};
	const OBSOutputAutoRelease output = obs_frontend_get_recording_output();
	const uint32_t width = output ? obs_output_get_width(output) : 0;
	const uint32_t height = output ? obs_output_get_height(output) : 0;
	/* A canvas scaled alike both ways keeps the eyes' shape and their layout: still VR180, at a
	 * lower resolution. Any other scaling squeezes the eyes. */
	const auto uniform = [&] {
		return uint64_t(width) * ovi.base_height == uint64_t(height) * ovi.base_width;
	};
	if (output && obs_get_video_info(&ovi) && width && height && !uniform()) {
		char text[512];
		snprintf(text, sizeof(text),
			 "OBS records at %u x %u, scaled from the canvas of %u x %u; set Settings > Video, Output "
			 "resolution, to %u x %u (or press \"Fit the canvas to this output\") and record again",
			 width, height, ovi.base_width, ovi.base_height, ovi.base_width, ovi.base_height);
		return text;
	}
	return "";
}

/* The calibration view watched for the whole recording, not only at its start and stop: a view
 * switched on and off again while it runs puts circles into the file. A thread looks at what
 * the program output shows (libobs's output channel 0, the frontend's transition, and the scenes
 * under it) ten times a second; the filter counts the frames it draws with a view, so that a
 * view on for less than that is seen too, by the count grown between two looks. */
struct view_watch {
	std::mutex mutex;
	std::condition_variable wake;
	bool running = false;
	std::thread thread;
	std::string seen; /* the first view found */
	/* Each filter the program has shown, with its count of frames drawn with a view then. */
	std::vector<std::pair<OBSWeakSourceAutoRelease, long long>> counts;
};
view_watch watch;

/* The lensfold filters the program output shows, as the recording takes it: libobs's output
 * channel 0 (the frontend's transition), both sides while a transition runs. */
std::vector<scene_search> search_program()
{
	std::vector<scene_search> found;
	const OBSSourceAutoRelease output = obs_get_output_source(0);
	auto look = [&](obs_source_t *shown) {
		scene_search s;
		search_source(shown, s);
		if (s.found)
			found.push_back(std::move(s));
	};
	if (!output)
		return found;
	if (obs_source_get_type(output) != OBS_SOURCE_TYPE_TRANSITION) {
		look(output);
		return found;
	}
	for (const obs_transition_target side : {OBS_TRANSITION_SOURCE_A, OBS_TRANSITION_SOURCE_B})
		if (const OBSSourceAutoRelease shown = obs_transition_get_source(output, side))
			look(shown);
	return found;
}

/* Whether the program shows a calibration view now, or its filter drew one since the last look;
 * the first view seen is kept and logged. */
void look_at_program()
{
	std::vector<scene_search> shown = search_program();
	std::lock_guard<std::mutex> lock(watch.mutex);
	std::string view;
	for (scene_search &s : shown) {
		/* A source has one weak reference object. */
		auto known = std::find_if(watch.counts.begin(), watch.counts.end(),
					  [&](const auto &c) { return c.first.Get() == s.filter.Get(); });
		if (view.empty() && !s.calibration.empty())
			view = s.calibration;
		if (view.empty() && known != watch.counts.end() && s.calibration_frames > known->second)
			view = s.drawn_view;
		if (known == watch.counts.end())
			watch.counts.emplace_back(std::move(s.filter), s.calibration_frames);
		else
			known->second = s.calibration_frames;
	}
	if (view.empty() || !watch.seen.empty())
		return;
	watch.seen = view;
	blog(LOG_WARNING,
	     "[Lensfold] This recording will not be tagged VR180: the lensfold filter's calibration view "
	     "(\"%s\") was switched on while it ran",
	     view.c_str());
}

void watch_views()
{
	std::unique_lock<std::mutex> lock(watch.mutex);
	while (watch.running) {
		lock.unlock();
		look_at_program();
		lock.lock();
		watch.wake.wait_for(lock, std::chrono::milliseconds(100), [] { return !watch.running; });
	}
}

/* Starts the watch, from what the start showed: a view on then is told by the start's reason. */
void start_watch(const std::string &seen_at_start)
{
	std::lock_guard<std::mutex> lock(watch.mutex);
	if (watch.running)
		return;
	watch.seen = seen_at_start;
	watch.counts.clear();
	watch.running = true;
	watch.thread = std::thread(watch_views);
}

/* Ends the watch; the view it saw, if any, with a last look at the program when asked (not while
 * libobs shuts down). */
std::string stop_watch(bool last_look)
{
	{
		std::lock_guard<std::mutex> lock(watch.mutex);
		watch.running = false;
		watch.wake.notify_one();
	}
	if (watch.thread.joinable())
		watch.thread.join();
	/* What the last moment drew, also when the watch had not looked since. */
	if (last_look)
		look_at_program();
	std::lock_guard<std::mutex> lock(watch.mutex);
	watch.counts.clear();
	return std::exchange(watch.seen, std::string());
}

/* What recording_started() found, for recording_stopped(). */
std::mutex start_mutex;
std::string start_reason;

void notify(const std::string &text)
{
	if (auto *window = static_cast<QMainWindow *>(obs_frontend_get_main_window()))
		window->statusBar()->showMessage(QString::fromStdString("Lensfold: " + text), 30000);
}

void recording_started()
{
	{
		std::lock_guard<std::mutex> lock(workers_mutex);
		join_finished_workers();
	}
	scene_search s;
	const std::string reason = untagged_reason(s);
	{
		std::lock_guard<std::mutex> lock(start_mutex);
		start_reason = reason;
	}
	/* A view on at the start is told by the reason already. */
	start_watch(s.found ? s.calibration : "");
	if (!reason.empty() && switched_on()) {
		blog(LOG_WARNING, "[Lensfold] This recording will not be tagged VR180: %s", reason.c_str());
		notify("this recording will not be tagged VR180: " + reason);
	}
}

void recording_stopped()
{
	char *last = obs_frontend_get_last_recording();
	const std::string path = last ? last : "";
	bfree(last);
	auto skip = [&](const std::string &why) {
		blog(LOG_INFO, "[Lensfold] VR180 metadata skipped for %s: %s",
		     path.empty() ? "the recording" : path.c_str(), why.c_str());
	};
	const std::string view_during = stop_watch(true);
	std::string at_start;
	{
		std::lock_guard<std::mutex> lock(start_mutex);
		at_start.swap(start_reason);
	}
	if (path.empty())
		return skip("OBS Studio names no recorded file");
	if (!switched_on())
		return skip("switched off (Tools menu, or WriteVR180Metadata in global.ini)");
	if (const std::string container = video_container(path); container != "mp4" && container != "matroska")
		return skip("only MP4 and MKV recordings are handled");
	scene_search s;
	const std::string now = untagged_reason(s);
	if (!s.found)
		return skip(s.flat_only ? "the scene's lensfold filter makes 2D video"
					: "the scene has no enabled lensfold filter");
	if (!at_start.empty())
		return skip(at_start);
	if (!view_during.empty())
		return skip(calibration_reason(view_during));
	if (!now.empty())
		return skip(now);
	/* Its compressed eyes tagged equirectangular would play with the wrong geometry. */
	if (!s.mesh_failure.empty())
		return skip(s.mesh_failure);
	/* Copying a long recording takes a while: never on OBS Studio's UI thread. */
	std::lock_guard<std::mutex> lock(workers_mutex);
	join_finished_workers();
	auto done = std::make_shared<std::atomic<bool>>(false);
	workers.push_back({std::thread(
				   [done](std::string file, eye_layout layout, mesh_projection mesh, std::string mp4) {
					   write_metadata_and_remux(std::move(file), layout, std::move(mesh),
								    std::move(mp4));
					   *done = true;
				   },
				   path, s.layout, s.mesh, remuxed_file(path)),
			   done});
}

void on_frontend_event(enum obs_frontend_event event, void *)
{
	if (event == OBS_FRONTEND_EVENT_RECORDING_STARTED)
		recording_started();
	else if (event == OBS_FRONTEND_EVENT_RECORDING_STOPPED)
		recording_stopped();
}

/* The filter's sheet asks for a canvas of its output's size: base and output resolution set in
 * the profile and applied. OBS cannot change its video while an output runs. */
void fit_canvas(void *, calldata_t *cd)
{
	const long long width = calldata_int(cd, "width"), height = calldata_int(cd, "height");
	auto answer = [&](bool done, const std::string &message) {
		calldata_set_bool(cd, "done", done);
		calldata_set_string(cd, "message", message.c_str());
		blog(done ? LOG_INFO : LOG_WARNING, "[Lensfold] %s", message.c_str());
	};
	if (width <= 0 || height <= 0 || width > 16384 || height > 16384)
		return answer(false, "Canvas not changed: the filter has no output size yet (no picture)");
	if (obs_frontend_streaming_active() || obs_frontend_recording_active() || obs_frontend_replay_buffer_active() ||
	    obs_frontend_virtualcam_active())
		return answer(false, "Canvas not changed: OBS cannot change its video while streaming, recording, "
				     "the replay buffer or the virtual camera run; stop them and press again");
	config_t *profile = obs_frontend_get_profile_config();
	if (!profile)
		return answer(false, "Canvas not changed: OBS Studio has no profile");
	for (const char *key : {"BaseCX", "OutputCX"})
		config_set_uint(profile, "Video", key, uint64_t(width));
	for (const char *key : {"BaseCY", "OutputCY"})
		config_set_uint(profile, "Video", key, uint64_t(height));
	config_save_safe(profile, "tmp", nullptr);
	obs_frontend_reset_video();
	obs_video_info ovi = {};
	const bool set = obs_get_video_info(&ovi) && ovi.base_width == uint32_t(width) &&
			 ovi.base_height == uint32_t(height) && ovi.output_width == uint32_t(width) &&
			 ovi.output_height == uint32_t(height);
	char text[512];
	if (set)
		snprintf(text, sizeof(text),
			 "Canvas and output set to %lld x %lld. The source must sit at 0, 0 unscaled: "
			 "right-click it, Transform > Reset Transform, if it does not fill the preview",
			 width, height);
	else
		snprintf(text, sizeof(text), "Canvas not changed: OBS kept %u x %u (see its log)", ovi.base_width,
			 ovi.base_height);
	answer(set, text);
}

} // namespace

bool obs_module_load(void)
{
	obs_frontend_add_event_callback(on_frontend_event, nullptr);
	/* A check mark shows whether the switch is on. */
	auto *action =
		static_cast<QAction *>(obs_frontend_add_tools_menu_qaction("Lensfold: VR180 metadata after recording"));
	action->setCheckable(true);
	action->setChecked(switched_on());
	QObject::connect(action, &QAction::toggled, [](bool on) { set_switch(on); });
	proc_handler_add(obs_get_proc_handler(),
			 "void lensfold_fit_canvas(in int width, in int height, out bool done, out string message)",
			 fit_canvas, nullptr);
	return true;
}

void obs_module_unload(void)
{
	obs_frontend_remove_event_callback(on_frontend_event, nullptr);
	stop_watch(false);
	/* A wait for OBS's remux gives up; a copy under way is completed. */
	unloading = true;
	std::lock_guard<std::mutex> lock(workers_mutex);
	for (worker &w : workers)
		w.thread.join();
	workers.clear();
}
