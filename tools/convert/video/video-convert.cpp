/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "video-convert.h"
#include "cpu-engine.h"
#include "frame-queue.h"
#include "headless-obs.h"
#include "atomic-file.h"
#include "camm.h"
#include "progress.h"
#include "projection-mesh-client.h"
#include "report.h"
#include "segments.h"
#include "settings-object.h"
#include "settings-table.h"
#include "stabilize.h"
#include "video-input.h"
#include "video-output.h"

#include <obs.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

eye_layout layout_of(obs_source_t *filter)
{
	const OBSDataAutoRelease settings = obs_source_get_settings(filter);
	const lensfold::input_layout layout = lensfold::layout_of(settings);
	if (layout.flat)
		return eye_layout::flat;
	return layout.mono ? eye_layout::mono : eye_layout::stereo;
}

/* The size the filter makes of the source's current picture, once it has taken it. */
bool filtered_size(obs_source_t *source, uint32_t &width, uint32_t &height)
{
	if (!wait_ticks(2))
		return false;
	width = obs_source_get_width(source);
	height = obs_source_get_height(source);
	return width && height;
}

/* The cheapest setting with which a codec takes the frame: the other codec at this detail level
 * (the full picture kept), else the first detail level whose frame fits, as the filter sizes it,
 * with this codec before the other. */
std::string fitting_setting(const std::string &codec, obs_source_t *source, obs_source_t *filter)
{
	const std::string other = codec == "h264" ? "hevc" : "h264";
	const uint32_t width = obs_source_get_width(source), height = obs_source_get_height(source);
	if (codec == "h264" && check_encodable(other, width, height).empty())
		return "--codec hevc";
	const OBSDataAutoRelease settings = obs_source_get_settings(filter);
	const int current = atoi(obs_data_get_string(settings, setting_key(setting_id::detail)));
	for (int level = current + 1; level <= 6; level++) {
		const OBSDataAutoRelease change = obs_data_create();
		obs_data_set_string(change, setting_key(setting_id::detail), std::to_string(level).c_str());
		obs_source_update(filter, change);
		uint32_t w = 0, h = 0;
		if (!filtered_size(source, w, h))
			continue;
		for (const std::string &candidate : {codec, other}) {
			if (check_encodable(candidate, w, h).empty())
				return (candidate == codec ? "" : "--codec " + candidate + " ") + "--detail " +
				       std::to_string(level) + " (" + std::to_string(w) + " x " + std::to_string(h) +
				       ")";
		}
	}
	return "";
}

struct conversion {
	const convert_options &opts;
	const std::string &input, &output;
	obs_source_t *source;
	obs_source_t *filter;
	video_input in;
	video_output out;
	atomic_write file;
	cpu_engine engine;
	bool cpu = false;                /* the CPU engine resamples the frames, not libobs */
	bool kept = false;               /* --keep-fisheye: the frames go to the encoder as decoded */
	stabilisation *steady = nullptr; /* the turn of each frame's view, with --stabilize */
	stabilisation *motion = nullptr; /* the path written as a camm track, with --stabilize metadata */
	uint32_t width = 0, height = 0;  /* the filtered frame's */
	size_t done = 0;                 /* frames through the filter */
	~conversion()
	{
		close_cpu_engine(engine);
		close_video_output(out);
		close_video_input(in);
	}
};

/* The input opened and set at the range's start; the reason, as reported, when it cannot be. */
int open_input(const convert_options &opts, const std::string &input, video_input &in, std::string &message)
{
	std::string error;
	video_read_options reading;
	reading.fps = AVRational{opts.fps_num, opts.fps_den};
	reading.allow_damaged = opts.allow_damaged;
	if (const int status = open_video_input(in, input, reading, error); status != exit_ok) {
		message = error;
		return status;
	}
	if (const int status = start_range(in, opts.range, error); status != exit_ok) {
		message = input + ": " + error;
		return status;
	}
	return exit_ok;
}

/* Opens the input (or takes it opened ahead), sizes the output and opens it under its temporary
 * name. */
int open_conversion(conversion &c, early_input *early)
{
	std::string error;
	int opened = exit_ok;
	if (early && early->opening.joinable()) {
		early->opening.join();
		opened = early->status;
		error = early->message;
		c.in = std::move(early->in);
	} else {
		opened = open_input(c.opts, c.input, c.in, error);
	}
	if (opened != exit_ok) {
		report(error);
		return opened;
	}

	/* The output's size and the codec's limits, known before a frame is decoded: the filter sizes
	 * its output by the picture's size alone, which a picture without pixels has too. */
	show_size(c.source, c.in.width, c.in.height);
	if (!filtered_size(c.source, c.width, c.height)) {
		report("the filter made an empty picture of " + c.input);
		return exit_failed;
	}
	if (c.opts.keep_fisheye) {
		const OBSDataAutoRelease settings = obs_source_get_settings(c.filter);
		if (!lensfold::layout_of(settings).fisheye) {
			report("--keep-fisheye keeps dual-fisheye frames: the settings say the input is not fisheye");
			return exit_usage;
		}
		c.width = c.in.width;
		c.height = c.in.height;
	}
	if (const std::string limit = check_encodable(c.opts.encode.codec, c.width, c.height); !limit.empty()) {
		const std::string fit = fitting_setting(c.opts.encode.codec, c.source, c.filter);
		report(limit + (fit.empty() ? "" : "; " + fit + " fits"));
		return exit_usage;
	}

	if (const std::string e = begin_atomic_write(c.output, c.file); !e.empty()) {
		report("cannot write " + c.output + ": " + e);
		return exit_output;
	}
	std::vector<std::string> notices = c.in.notices;
	/* A mesh-projected input (a camera's VR180 file, or one kept with --keep-fisheye) is read as
	 * the settings describe its frames, not through its meshes: said, so that a wrong result has
	 * its reason. */
	if (mesh_projection carried; read_mesh_projection(c.input, carried).empty() && !carried.box.empty())
		notices.push_back(c.input + " carries a mesh projection (" +
				  (carried.per_eye ? "a mesh per eye" : "one mesh for both eyes") +
				  "); its frames are converted as the lens settings describe them, not through its "
				  "mesh");
	c.out.exact_start = !whole_range(c.opts.range);
	c.out.motion_track = c.opts.stabilize_metadata;
	/* A detail level's compressed eyes: the mesh that unsquishes them, for players; or the
	 * input's own frames with the lenses' meshes. */
	const eye_layout layout = layout_of(c.filter);
	const int32_t frame = c.opts.keep_fisheye ? lensfold::projection_mesh_input : lensfold::projection_mesh_output;
	if (layout != eye_layout::flat &&
	    !filter_mesh_projection(c.filter, frame, c.in.width, c.in.height, c.out.mesh, error)) {
		report(error);
		return exit_environment;
	}
	opened = open_video_output(c.out, c.file.temporary, video_container(c.output), c.opts.encode,
				   audio_choice_of(c.opts.audio), c.width, c.height, layout, c.in, notices, error);
	for (const std::string &n : notices)
		report("notice: " + n);
	if (opened != exit_ok) {
		report((opened == exit_usage ? c.input : c.output) + ": " + error);
		return opened;
	}
	return exit_ok;
}

/* Chooses the engine and, for the CPU engine, has the filter give its mapping: the CPU engine
 * resamples the decoded frames themselves. */
int choose_engine(conversion &c)
{
	std::string error;
	if (c.opts.keep_fisheye) {
		/* Nothing resamples: the decoded planes go to the encoder when it takes them as they are. */
		c.kept = true;
		c.in.keep_yuv = c.in.decoder && c.in.decoder->pix_fmt == c.out.encoder->pix_fmt;
		return exit_ok;
	}
	c.cpu = use_cpu_engine(c.opts.encode.engine, c.in, c.out.encoder->pix_fmt, error);
	if (!error.empty()) {
		report(error);
		return exit_usage;
	}
	if (c.cpu && !open_cpu_engine(c.engine, c.filter, c.in, c.out.encoder->pix_fmt, error)) {
		/* A filter that draws no eyes (a calibration view) gives no mapping: auto renders it. */
		if (c.opts.encode.engine == "cpu" && c.engine.table_error == ENOTSUP) {
			report("--engine cpu cannot convert this: a calibration view draws no eyes to map "
			       "(--engine obs renders it)");
			return exit_usage;
		}
		if (c.opts.encode.engine == "cpu") {
			report("--engine cpu: " + error);
			return exit_failed;
		}
		close_cpu_engine(c.engine);
		c.engine = {};
		c.cpu = false;
	}
	if (!c.cpu)
		return exit_ok;
	if (c.engine.width != c.width || c.engine.height != c.height) {
		report("the filter's mapping is " + std::to_string(c.engine.width) + " x " +
		       std::to_string(c.engine.height) + ", its picture " + std::to_string(c.width) + " x " +
		       std::to_string(c.height));
		return exit_failed;
	}
	c.in.keep_yuv = true;
	return exit_ok;
}

/* Decoding, the filter and encoding overlap: a thread each for the first and the last, the filter
 * in the calling thread, where libobs's graphics calls are made. The first failure stops all
 * three. */
struct pipeline {
	frame_queue decoded, filtered;
	buffer_pool buffers;
	std::mutex failure_mutex;
	int failure = exit_ok;
	std::string failure_text;
};

void fail(pipeline &p, int status, const std::string &text)
{
	{
		std::lock_guard<std::mutex> lock(p.failure_mutex);
		if (p.failure == exit_ok) {
			p.failure = status;
			p.failure_text = text;
		}
	}
	queue_abort(p.decoded);
	queue_abort(p.filtered);
}

/* Decoded frames and the packets of the other streams, in file order. */
void read_stage(conversion &c, pipeline &p)
{
	std::string e;
	auto other_packet = [&](AVPacket *packet) {
		stage_item item;
		item.packet.reset(av_packet_clone(packet));
		return item.packet && queue_push(p.decoded, std::move(item));
	};
	for (;;) {
		video_frame frame;
		frame_ptr yuv;
		if (c.in.keep_yuv) {
			yuv.reset(av_frame_alloc());
			if (!yuv) {
				fail(p, exit_failed, "out of memory");
				return;
			}
			frame.yuv = yuv.get();
		} else {
			frame.rgba = pool_take(p.buffers);
		}
		const int got = read_range_frame(c.in, c.opts.range, frame, other_packet, e);
		if (got == 0)
			break;
		if (got < 0) {
			fail(p, exit_input, c.input + ": " + e);
			return;
		}
		stage_item item;
		item.yuv = std::move(yuv);
		item.rgba = std::move(frame.rgba);
		item.pts = frame.pts;
		item.duration = frame.duration;
		if (!queue_push(p.decoded, std::move(item)))
			return;
	}
	queue_end(p.decoded);
}

/* The filtered frames encoded, the other packets copied. */
void write_stage(conversion &c, pipeline &p)
{
	std::string e;
	stage_item item;
	while (queue_pop(p.filtered, item)) {
		if (item.packet) {
			const int copied = copy_packet(c.out, item.packet.get(), e);
			item.packet.reset();
			if (copied != exit_ok) {
				fail(p, copied, (copied == exit_input ? c.input : c.output) + ": " + e);
				return;
			}
			continue;
		}
		if (c.motion) {
			float angle_axis[3];
			camm_orientation(*c.motion, item.pts, angle_axis);
			if (!write_motion_sample(c.out, angle_axis, item.pts, item.duration, e)) {
				fail(p, exit_output, c.output + ": " + e);
				return;
			}
		}
		if (item.yuv) {
			if (!write_video_picture(c.out, item.yuv.get(), item.pts, item.duration, e)) {
				fail(p, exit_output, c.output + ": " + e);
				return;
			}
			continue;
		}
		if (!write_video_frame(c.out, item.rgba.data(), item.pts, item.duration, e)) {
			fail(p, c.out.input_fault ? exit_input : exit_output,
			     (c.out.input_fault ? c.input : c.output) + ": " + e);
			return;
		}
		pool_return(p.buffers, std::move(item.rgba));
	}
}

/* The progress bar cleared and the caller's first-frame step run, once the first frame is in
 * hand. False, the pipeline failed, when that step fails. */
bool begin_first_frame(pipeline &p, progress &bar, const std::function<int()> &first_frame)
{
	progress_clear(bar);
	if (const int status = first_frame(); status != exit_ok) {
		fail(p, status, "");
		return false;
	}
	return true;
}

/* A decoded frame handed to the input source, with the filter's view turned for it when it is
 * stabilised: the turn takes effect at the next draw, the frame before having been drawn. False,
 * the pipeline failed, when it is refused. */
bool show_frame(conversion &c, pipeline &p, stage_item &frame, std::string &error)
{
	if (c.steady)
		turn_view(*c.steady, frame.pts, c.filter);
	if (const int status = show_rgba(c.source, frame.rgba.data(), c.in.width, c.in.height, error);
	    status != exit_ok) {
		fail(p, status, c.input + ": " + error);
		return false;
	}
	return true;
}

/* Each decoded frame's own planes resampled by the filter's mapping, on every core. */
void cpu_filter_stage(conversion &c, pipeline &p, progress &bar, const std::function<int()> &first_frame)
{
	std::string error;
	const size_t total = size_t(std::max<int64_t>(c.in.expected_frames, 0));
	size_t &done = c.done;
	/* The taps are derived while the decoder starts, not after its first frame; a stabilised
	 * view has them derived anew for each frame's turn. */
	if (!c.steady && !cpu_engine_prepare(c.engine, error)) {
		fail(p, exit_failed, error);
		queue_end(p.filtered);
		return;
	}
	stage_item item;
	while (queue_pop(p.decoded, item)) {
		if (item.packet) {
			queue_push(p.filtered, std::move(item));
			continue;
		}
		const auto decoded = std::chrono::steady_clock::now();
		if (++done == 1 && !begin_first_frame(p, bar, first_frame))
			break;
		if (c.steady) {
			float turn[9];
			stabilised_rotation(*c.steady, item.pts, turn);
			cpu_engine_turn(c.engine, turn);
		}
		frame_ptr remapped(cpu_engine_frame(c.engine, item.yuv.get(), error));
		if (!remapped) {
			fail(p, exit_failed, error);
			break;
		}
		/* The start-up a short clip feels: what the first frame still waits for (all of its taps where
		 * they could not be derived before it, a stabilised view's or a row layout other than expected). */
		if (done == 1)
			blog(LOG_INFO, "[lensfold-convert] first frame remapped %.3f s after it was decoded",
			     std::chrono::duration<double>(std::chrono::steady_clock::now() - decoded).count());
		item.yuv = std::move(remapped);
		if (!queue_push(p.filtered, std::move(item)))
			break;
		progress_update(bar, done, std::max(total, done));
	}
	queue_end(p.filtered);
	/* The taps and the workers are done with: freed while the encoder drains (the frames still
	 * queued keep their buffers), not after it. */
	close_cpu_engine(c.engine);
}

/* The decoded frames as they are (--keep-fisheye). */
void kept_frames_stage(conversion &c, pipeline &p, progress &bar, const std::function<int()> &first_frame)
{
	const size_t total = size_t(std::max<int64_t>(c.in.expected_frames, 0));
	stage_item item;
	while (queue_pop(p.decoded, item)) {
		if (!item.packet && ++c.done == 1 && !begin_first_frame(p, bar, first_frame))
			break;
		const bool frame = !item.packet;
		/* The encoder would take the decoder's frame types as orders. */
		if (item.yuv)
			item.yuv->pict_type = AV_PICTURE_TYPE_NONE;
		if (!queue_push(p.filtered, std::move(item)))
			break;
		if (frame)
			progress_update(bar, c.done, std::max(total, c.done));
	}
	queue_end(p.filtered);
}

/* Each decoded frame through the filter in libobs, in its buffer. Two frames at a time: frame N
 * is drawn (the renderer works on it in threads of its own), frame N + 1 is uploaded meanwhile,
 * then N is read back. Packets that come between the two frames wait for N, so that the order of
 * what reaches the writer stays the input's. */
void obs_filter_stage(conversion &c, pipeline &p, progress &bar, const std::function<int()> &first_frame)
{
	std::string error;
	const size_t total = size_t(std::max<int64_t>(c.in.expected_frames, 0));
	size_t &done = c.done;
	std::vector<stage_item> packets;
	auto next_frame = [&](stage_item &frame) {
		while (queue_pop(p.decoded, frame)) {
			if (!frame.packet)
				return true;
			packets.push_back(std::move(frame));
		}
		return false;
	};
	auto pass_packets = [&] {
		for (stage_item &packet : packets)
			queue_push(p.filtered, std::move(packet));
		packets.clear();
	};
	stage_item item, next;
	bool have = next_frame(item);
	pass_packets();
	have = have && show_frame(c, p, item, error);
	uint64_t mark = tick_mark();
	while (have) {
		/* The filter's render target is refilled once per tick, when a tick has reset it since
		 * the last draw. One counted tick is not enough: it can be a tick that had already reset
		 * the render target before that draw, and the frame would come out as the one before
		 * it. The second tick begins after the draw; the upload since then usually covers both. */
		if (!wait_ticks_since(mark, 2)) {
			fail(p, exit_failed, "libobs's video thread stopped ticking");
			break;
		}
		if (++done == 1 && !begin_first_frame(p, bar, first_frame))
			break;
		if (!draw_source(c.source, c.width, c.height)) {
			fail(p, exit_failed, "reading frame " + std::to_string(done) + " back failed");
			break;
		}
		mark = tick_mark();
		const bool more = next_frame(next);
		if (more && !show_frame(c, p, next, error))
			break;
		if (!read_drawn(item.rgba, false)) {
			fail(p, exit_failed, "reading frame " + std::to_string(done) + " back failed");
			break;
		}
		if (!queue_push(p.filtered, std::move(item)))
			break;
		pass_packets();
		progress_update(bar, done, std::max(total, done));
		item = std::move(next);
		have = more;
	}
	queue_end(p.filtered);
}

/* What the input turned out to hold, said once it is read; then the file completed. */
int finish_conversion(conversion &c, bool told_interlaced)
{
	if (c.done == 0) {
		report(c.input + " holds no video frames" + range_text(c.opts.range) +
		       (c.in.damage.empty() ? "" : ": " + c.in.damage));
		return exit_input;
	}
	if (!c.in.damage.empty())
		report("warning: " + c.input + " is damaged or truncated: " + c.in.damage + "; converted the " +
		       std::to_string(c.in.frames_read) + " frames it holds");
	if (c.in.frames_moved > 0)
		report("notice: " + std::to_string(c.in.frames_moved) +
		       " of the input's frames had no later time than " +
		       "the frame before; each follows it one tick (" + std::to_string(c.in.time_base.num) + "/" +
		       std::to_string(c.in.time_base.den) + " s) later");
	if (c.in.interlaced && !told_interlaced)
		report("notice: " + interlace_notice());
	std::string error;
	if (!finish_video_output(c.out, error)) {
		report((c.out.input_fault ? c.input : c.output) + ": " + error);
		return c.out.input_fault ? exit_input : exit_output;
	}
	if (const std::string e = c.motion ? finish_camm_tracks(c.file.temporary) : ""; !e.empty()) {
		report(e);
		return exit_output;
	}
	if (const std::string e = commit_atomic_write(c.file); !e.empty()) {
		report("cannot write " + c.output + ": " + e);
		return exit_output;
	}
	printf("%s\n", c.output.c_str());
	fflush(stdout);
	return exit_ok;
}

} // namespace

void open_input_early(early_input &e, const convert_options &opts, const std::string &input)
{
	e.opening = std::thread([&e, &opts, input] { e.status = open_input(opts, input, e.in, e.message); });
}

int convert_video(const convert_options &opts, const std::string &input, const std::string &output,
		  obs_source_t *source, obs_source_t *filter, const std::function<int()> &first_frame,
		  const std::function<void()> &release_host, early_input *early)
{
	conversion c{opts, input, output, source, filter, {}, {}, {}, {}, false, false, nullptr, nullptr, 0, 0, 0};
	if (const int status = open_conversion(c, early); status != exit_ok)
		return status;
	if (const int status = choose_engine(c); status != exit_ok)
		return status;
	stabilisation steady;
	if (opts.stabilize > 0) {
		if (const int status = measure_stabilisation(opts, input, filter, steady); status != exit_ok)
			return status;
		(opts.stabilize_metadata ? c.motion : c.steady) = &steady;
	}
	const bool told_interlaced = c.in.interlaced;

	pipeline p;
	progress bar;
	progress_start(bar, opts.quiet);
	bar.engine = c.kept ? "frames kept" : c.cpu ? "cpu engine" : "obs engine";
	if (c.steady)
		bar.engine = "pass 2 of 2: " + bar.engine;
	/* Frames the CPU engine resamples, or keeps, need libobs no more: it shuts down beside the
	 * first frames (no stage calls it, its log aside), its memory given back long before the
	 * conversion's peak. */
	std::thread releasing;
	if ((c.cpu || c.kept) && release_host) {
		c.source = c.filter = c.engine.filter = nullptr;
		releasing = std::thread(release_host);
	}
	std::thread reader([&] { read_stage(c, p); });
	std::thread writer([&] { write_stage(c, p); });
	if (c.kept)
		kept_frames_stage(c, p, bar, first_frame);
	else if (c.cpu)
		cpu_filter_stage(c, p, bar, first_frame);
	else
		obs_filter_stage(c, p, bar, first_frame);
	reader.join();
	writer.join();
	if (releasing.joinable())
		releasing.join();
	/* Which stage held the others up: the encoder waiting for frames is time the conversion
	 * could have been faster. */
	blog(LOG_INFO,
	     "[lensfold-convert] waits: the encoder %.2f s for frames; the filter %.2f s for decoded frames, "
	     "%.2f s for the encoder; the decoder %.2f s for the filter",
	     p.filtered.pop_waits, p.decoded.pop_waits, p.filtered.push_waits, p.decoded.push_waits);
	if (p.failure != exit_ok) {
		progress_clear(bar);
		if (!p.failure_text.empty())
			report(p.failure_text);
		return p.failure;
	}
	progress_finish(bar);
	return finish_conversion(c, told_interlaced);
}
