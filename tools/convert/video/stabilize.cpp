/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "stabilize.h"

#include "atomic-file.h"
#include "camera-motion.h"
#include "camm.h"
#include "lens-geometry.h"
#include "progress.h"
#include "report.h"
#include "settings-object.h"
#include "video-input.h"

#include <obs.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

using lensfold::quat;

struct tracker_owner {
	void operator()(lensfold::camera_tracker *t) const { lensfold::camera_tracker_destroy(t); }
};

/* The size frames are measured at: the frame's own, or its aspect at the working height. */
void working_size(uint32_t width, uint32_t height, uint32_t &w, uint32_t &h)
{
	if (height <= lensfold::motion_working_height) {
		w = width;
		h = height;
		return;
	}
	h = lensfold::motion_working_height;
	w = uint32_t(std::lround(double(width) * h / height)) & ~1u;
}

int write_motion_file(const std::string &path, const stabilisation &s, AVRational time_base)
{
	std::string text = "# seconds, measured orientation w x y z, smooth path w x y z, correction w x y z\n";
	char line[320];
	for (size_t i = 0; i < s.pts.size(); i++) {
		const quat &m = s.measured[i], &p = s.path.smooth[i], &c = s.path.correction[i];
		snprintf(line, sizeof(line), "%.6f %.9f %.9f %.9f %.9f %.9f %.9f %.9f %.9f %.9f %.9f %.9f %.9f\n",
			 double(s.pts[i]) * av_q2d(time_base), m.w, m.x, m.y, m.z, p.w, p.x, p.y, p.z, c.w, c.x, c.y,
			 c.z);
		text += line;
	}
	/* Whole or not at all, as the other files the converter writes. */
	if (const std::string e = write_file_atomically(path, std::vector<uint8_t>(text.begin(), text.end()));
	    !e.empty()) {
		report("cannot write " + path + ": " + e);
		return exit_output;
	}
	return exit_ok;
}

/* A camm vector in our axes: camm's z points backward, ours ahead; mirrored in z, a rotation's
 * vector (an axial one) changes sign in x and y. */
void from_camm_axes(const std::array<float, 3> &c, double v[3])
{
	v[0] = -double(c[0]);
	v[1] = -double(c[1]);
	v[2] = double(c[2]);
}

/* The orientations of a camm track at its samples' times, in our axes: type 0 as given, type 2's
 * rates integrated from the first sample on. */
std::vector<quat> camm_orientations(const camm_motion &m)
{
	std::vector<quat> q(m.times.size());
	double v[3];
	for (size_t k = 0; k < q.size(); k++) {
		from_camm_axes(m.values[k], v);
		if (m.type == 0) {
			q[k] = lensfold::quat_exp(v);
			continue;
		}
		if (k == 0)
			continue;
		const double dt = m.times[k] - m.times[k - 1];
		from_camm_axes(m.values[k - 1], v);
		for (double &a : v)
			a *= dt;
		q[k] = lensfold::quat_mul(q[k - 1], lensfold::quat_exp(v));
	}
	return q;
}

/* The orientation at time t of orientations q at times, along the shortest turn between those
 * around it (the first or last outside them). */
quat orientation_at(const std::vector<double> &times, const std::vector<quat> &q, double t)
{
	const auto it = std::upper_bound(times.begin(), times.end(), t);
	if (it == times.begin())
		return q.front();
	if (it == times.end())
		return q.back();
	const size_t k = size_t(it - times.begin()) - 1;
	const double s = (t - times[k]) / (times[k + 1] - times[k]);
	double v[3];
	lensfold::quat_log(lensfold::quat_mul(lensfold::quat_conj(q[k]), q[k + 1]), v);
	for (double &a : v)
		a *= s;
	return lensfold::quat_mul(q[k], lensfold::quat_exp(v));
}

quat camm_at(const camm_motion &m, const std::vector<quat> &q, double t)
{
	return orientation_at(m.times, q, t);
}

/* The time offset of the track against the pictures' measurement, seconds (what is added to a
 * frame's time to find it in the track), by the best agreement of their turns from frame to frame
 * within half a second, over the first minute; and how well they agree then (1: alike). */
double camm_offset(const camm_motion &m, const std::vector<quat> &q, const std::vector<quat> &measured,
		   const std::vector<double> &times, double &agreement)
{
	const size_t n = std::min<size_t>(
		times.size(),
		size_t(std::upper_bound(times.begin(), times.end(), times.front() + 60.0) - times.begin()));
	std::vector<std::array<double, 3>> picture(n > 0 ? n - 1 : 0);
	double picture_norm = 0;
	for (size_t i = 0; i + 1 < n; i++) {
		lensfold::quat_log(lensfold::quat_mul(lensfold::quat_conj(measured[i]), measured[i + 1]),
				   picture[i].data());
		picture_norm +=
			picture[i][0] * picture[i][0] + picture[i][1] * picture[i][1] + picture[i][2] * picture[i][2];
	}
	double best = 0;
	agreement = -1;
	for (int ms = -500; ms <= 500; ms++) {
		const double lag = ms / 1000.0;
		double dot = 0, norm = 0;
		quat a = camm_at(m, q, times[0] + lag);
		for (size_t i = 0; i + 1 < n; i++) {
			const quat b = camm_at(m, q, times[i + 1] + lag);
			double v[3];
			lensfold::quat_log(lensfold::quat_mul(lensfold::quat_conj(a), b), v);
			dot += v[0] * picture[i][0] + v[1] * picture[i][1] + v[2] * picture[i][2];
			norm += v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
			a = b;
		}
		const double score = norm > 0 && picture_norm > 0 ? dot / std::sqrt(norm * picture_norm) : -1;
		if (score > agreement) {
			agreement = score;
			best = lag;
		}
	}
	return best;
}

/* Where --motion takes the camera's turn from: the camm track of input in place of the pictures'
 * measurement, when there is one (auto) or it is asked for (camm). Returns an exit status, and the
 * track as read (none with --motion picture) with its time offset against the pictures. */
int take_camm_motion(const convert_options &opts, const std::string &input, const std::vector<double> &times,
		     stabilisation &out, camm_motion &m, double &offset)
{
	offset = 0;
	if (opts.motion == "picture")
		return exit_ok;
	std::string error;
	const int found = read_camm_motion(input, m, error);
	if (found < 0) {
		report(input + ": " + error);
		return exit_input;
	}
	if (found == 0) {
		if (opts.motion != "camm")
			return exit_ok;
		report("--motion camm: " + input + " has no camm track with orientations or gyroscope rates");
		return exit_input;
	}
	const std::vector<quat> q = camm_orientations(m);
	double agreement = 0;
	offset = camm_offset(m, q, out.measured, times, agreement);
	const double frame = times.size() > 1 ? (times.back() - times.front()) / double(times.size() - 1) : 0.0;
	char text[300];
	if (agreement < 0.5) {
		snprintf(text, sizeof(text),
			 "warning: the camm track's turns agree little with the pictures' (%.2f); its times taken as "
			 "they stand",
			 agreement);
		offset = 0;
	} else if (std::fabs(offset) > 0.5 * frame) {
		snprintf(text, sizeof(text),
			 "notice: the camm track's times lie %.0f ms from the pictures' (agreement %.2f); taken from "
			 "there",
			 offset * 1000, agreement);
	} else {
		snprintf(text, sizeof(text), "the camm track's %s agree with the pictures (%.2f), within %.0f ms",
			 m.type == 0 ? "orientations" : "gyroscope rates", agreement, std::fabs(offset) * 1000);
		offset = 0;
	}
	report(text);
	const quat first = lensfold::quat_conj(camm_at(m, q, times.front() + offset));
	for (size_t i = 0; i < times.size(); i++)
		out.measured[i] = lensfold::quat_mul(first, camm_at(m, q, times[i] + offset));
	return exit_ok;
}

/* The world's vertical for --horizon-lock from the camm track's accelerometer: each reading
 * turned into the world's axes by the camera's orientation at its time, averaged over the clip,
 * so that walking's accelerations cancel and gravity's opposite remains. False (having said why)
 * when the track has none that show gravity: the first frame's horizon then. */
bool gravity_up(const camm_motion &m, double offset, const std::vector<double> &times,
		const std::vector<quat> &orientation, double margin, bool quiet, double up[3])
{
	if (m.accelerations.empty())
		return false;
	double sum[3] = {};
	for (size_t k = 0; k < m.accelerations.size(); k++) {
		/* A camm vector in our axes: camm's z points backward, ours ahead. */
		const std::array<float, 3> &c = m.accelerations[k];
		const double a[3] = {double(c[0]), double(c[1]), -double(c[2])};
		double r[9];
		lensfold::quat_matrix(orientation_at(times, orientation, m.acceleration_times[k] - offset), r);
		for (int i = 0; i < 3; i++)
			sum[i] += r[3 * i] * a[0] + r[3 * i + 1] * a[1] + r[3 * i + 2] * a[2];
	}
	const double n = double(m.accelerations.size());
	const double g = std::sqrt(sum[0] * sum[0] + sum[1] * sum[1] + sum[2] * sum[2]) / n;
	char text[300];
	/* Gravity is 9.8 m/s^2: much less, and the track's readings have it taken out (or are not an
	 * accelerometer's). */
	if (!std::isfinite(g) || g < 5 || g > 15) {
		snprintf(text, sizeof(text),
			 "warning: --horizon-lock: the camm track's accelerations average %.1f m/s^2, not gravity's "
			 "9.8; the view is kept level with the first frame's horizon",
			 g);
		report(text);
		return false;
	}
	for (int i = 0; i < 3; i++)
		up[i] = sum[i] / (g * n);
	const double tilt = std::acos(std::clamp(up[1], -1.0, 1.0)) * 180 / M_PI;
	snprintf(text, sizeof(text),
		 "--horizon-lock: level with gravity from the camm track's %zu accelerometer readings (the first "
		 "frame %.2f degrees from level)%s",
		 m.accelerations.size(), tilt,
		 tilt > margin ? "; more than the lenses' margin, so the view is levelled only as far as it reaches"
			       : "");
	if (!quiet)
		report(text);
	return true;
}

} // namespace

int measure_stabilisation(const convert_options &opts, const std::string &input, obs_source_t *filter,
			  stabilisation &out)
{
	const OBSDataAutoRelease settings = obs_source_get_settings(filter);
	const lensfold::input_layout layout = lensfold::layout_of(settings);
	if (!layout.fisheye || layout.mono) {
		report("--stabilize needs a dual-fisheye input (\"vformat\" fisheye, \"sformat\" stereo)");
		return exit_usage;
	}
	lensfold::eye_align_share share{};
	out.lenses = lensfold::lenses_from_settings([&](const char *key) { return obs_data_get_double(settings, key); },
						    [&](const char *key) { return obs_data_get_string(settings, key); },
						    [&](const char *key) { return obs_data_get_bool(settings, key); },
						    share);
	/* The output eye shows 180 degrees: what the lens sees beyond that is all the view may turn. */
	const double margin = 0.5 * (std::min(out.lenses.left.fov_degrees, out.lenses.right.fov_degrees) - 180.0);
	if (margin <= 0) {
		report("--stabilize: lenses of " +
		       std::to_string(int(std::min(out.lenses.left.fov_degrees, out.lenses.right.fov_degrees))) +
		       " degrees leave no margin beyond the eyes' 180 degrees to turn the view in");
		return exit_usage;
	}

	video_input in;
	std::string error;
	video_read_options reading;
	reading.fps = AVRational{opts.fps_num, opts.fps_den};
	reading.allow_damaged = opts.allow_damaged;
	/* Frames scaled down to be measured average the deblocking's few levels at block edges away:
	 * decoded without it, the orientations of a 1280 x 640, 1920 x 960 or 3840 x 1920 walk stay
	 * within two thousandths of a degree, for a fifth less decoding. Frames measured at their own
	 * size keep it (without, a minute's drift grows by a tenth). */
	reading.skip_loop_filter_above = lensfold::motion_working_height;
	if (const int status = open_video_input(in, input, reading, error); status != exit_ok) {
		report(error);
		return status;
	}
	in.keep_yuv = true;
	uint32_t w = 0, h = 0;
	working_size(in.width, in.height, w, h);
	std::unique_ptr<lensfold::camera_tracker, tracker_owner> tracker(
		lensfold::camera_tracker_create(out.lenses, w, h, error));
	if (!tracker) {
		report("cannot measure the camera's motion in " + input + ": " + error);
		close_video_input(in);
		return exit_usage;
	}

	progress bar;
	bar.shown = !opts.quiet && isatty(STDERR_FILENO);
	bar.engine = "pass 1 of 2: measuring the camera's motion";
	const auto start = std::chrono::steady_clock::now();
	const size_t total = size_t(std::max<int64_t>(in.expected_frames, 0));
	std::vector<double> times;
	size_t keys = 0, lost = 0;

	/* Decoding and scaling in a thread of their own, a few frames ahead of the tracking. */
	struct grey_frame {
		std::vector<uint8_t> pixels;
		int64_t pts;
	};
	std::mutex mutex;
	std::condition_variable changed;
	std::deque<grey_frame> ready;
	bool ended = false, stop = false;
	int read_status = exit_ok;
	std::string read_error;
	std::thread reader([&] {
		sws_context_ptr to_grey;
		frame_ptr yuv(av_frame_alloc());
		std::string e;
		int status = yuv ? exit_ok : exit_failed;
		auto ignore_packet = [](AVPacket *) {
			return true;
		};
		while (status == exit_ok) {
			video_frame f;
			f.yuv = yuv.get();
			const int got = read_video_frame(in, f, ignore_packet, e);
			if (got == 0)
				break;
			if (got < 0) {
				e = input + ": " + e;
				status = exit_input;
				break;
			}
			const AVFrame *src = f.yuv;
			to_grey.reset(sws_getCachedContext(to_grey.release(), src->width, src->height,
							   AVPixelFormat(src->format), int(w), int(h), AV_PIX_FMT_GRAY8,
							   SWS_AREA, nullptr, nullptr, nullptr));
			grey_frame g{std::vector<uint8_t>(size_t(w) * h), f.pts};
			uint8_t *planes[4] = {g.pixels.data(), nullptr, nullptr, nullptr};
			int strides[4] = {int(w), 0, 0, 0};
			if (!to_grey ||
			    sws_scale(to_grey.get(), src->data, src->linesize, 0, src->height, planes, strides) <= 0) {
				e = input + ": a frame could not be made grey for measuring";
				status = exit_failed;
				break;
			}
			av_frame_unref(yuv.get());
			std::unique_lock<std::mutex> lock(mutex);
			changed.wait(lock, [&] { return stop || ready.size() < 4; });
			if (stop)
				break;
			ready.push_back(std::move(g));
			changed.notify_all();
		}
		std::lock_guard<std::mutex> lock(mutex);
		ended = true;
		read_status = status;
		read_error = e;
		changed.notify_all();
	});
	int status = exit_ok;
	for (;;) {
		grey_frame g;
		{
			std::unique_lock<std::mutex> lock(mutex);
			changed.wait(lock, [&] { return ended || !ready.empty(); });
			if (ready.empty())
				break;
			g = std::move(ready.front());
			ready.pop_front();
			changed.notify_all();
		}
		lensfold::motion_step step;
		if (!lensfold::camera_tracker_add(tracker.get(), {g.pixels.data(), w, h, w}, step, error)) {
			report(input + ": " + error);
			status = exit_failed;
			break;
		}
		keys += step.key;
		lost += step.lost;
		out.pts.push_back(g.pts);
		times.push_back(double(g.pts) * av_q2d(in.time_base));
		out.measured.push_back(step.orientation);
		progress_update(bar, out.pts.size(), std::max(total, out.pts.size()));
	}
	{
		std::lock_guard<std::mutex> lock(mutex);
		stop = true;
		changed.notify_all();
	}
	reader.join();
	if (status == exit_ok && read_status != exit_ok) {
		report(read_error);
		status = read_status;
	}
	progress_finish(bar);
	const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	const AVRational time_base = in.time_base;
	close_video_input(in);
	if (status != exit_ok)
		return status;
	if (out.pts.empty()) {
		report(input + " holds no video frames");
		return exit_input;
	}

	camm_motion camm;
	double offset = 0;
	if (const int taken = take_camm_motion(opts, input, times, out, camm, offset); taken != exit_ok)
		return taken;

	lensfold::path_options path;
	path.seconds = opts.stabilize;
	path.horizon_lock = opts.horizon_lock;
	path.margin_degrees = margin;
	if (opts.horizon_lock)
		gravity_up(camm, offset, times, out.measured, margin, opts.quiet, path.up);
	out.path = lensfold::stabilise(out.measured, times, path);
	if (!opts.motion_file.empty())
		if (const int written = write_motion_file(opts.motion_file, out, time_base); written != exit_ok)
			return written;

	const size_t n = out.pts.size();
	char text[400];
	snprintf(text, sizeof(text),
		 "stabilising: %zu frames measured at %.1f frames/s (%zu key frames%s), the view turned up to %.2f "
		 "degrees; %zu frames (%.1f %%) eased at the lenses' %.1f-degree margin",
		 n, seconds > 0 ? double(n) / seconds : 0.0, keys,
		 lost ? (", " + std::to_string(lost) + " frames with too little to follow").c_str() : "",
		 std::min(out.path.largest_degrees, margin), out.path.at_bound,
		 100.0 * double(out.path.at_bound) / double(n), margin);
	if (!opts.quiet)
		report(text);
	return exit_ok;
}

namespace {

/* The frame at that time, or the nearest: the measuring pass read the same frames. */
size_t frame_at(const stabilisation &s, int64_t pts)
{
	const auto it = std::lower_bound(s.pts.begin(), s.pts.end(), pts);
	size_t i = size_t(it - s.pts.begin());
	if (i == s.pts.size() || (i > 0 && pts - s.pts[i - 1] < *it - pts))
		i = i > 0 ? i - 1 : 0;
	return i;
}

void correction_at(const stabilisation &s, int64_t pts, double m[9])
{
	lensfold::quat_matrix(s.path.correction[frame_at(s, pts)], m);
}

} // namespace

void stabilised_rotation(const stabilisation &s, int64_t pts, float rotation[9])
{
	double m[9];
	correction_at(s, pts, m);
	for (int i = 0; i < 9; i++)
		rotation[i] = float(m[i]);
}

void turn_view(const stabilisation &s, int64_t pts, obs_source_t *filter)
{
	float rotation[9];
	stabilised_rotation(s, pts, rotation);
	calldata_t cd;
	calldata_init(&cd);
	calldata_set_ptr(&cd, "rotation", rotation);
	proc_handler_call(obs_source_get_proc_handler(filter), "view_turn", &cd);
	calldata_free(&cd);
}

void camm_orientation(const stabilisation &s, int64_t pts, float angle_axis[3])
{
	/* The camera against the smooth path, the turn a player takes out: the correction's inverse.
	 * camm's z points backward, ours ahead: mirrored in z, the rotation vector's x and y change
	 * sign. */
	double v[3];
	lensfold::quat_log(lensfold::quat_conj(s.path.correction[frame_at(s, pts)]), v);
	angle_axis[0] = float(-v[0]);
	angle_axis[1] = float(-v[1]);
	angle_axis[2] = float(v[2]);
}
