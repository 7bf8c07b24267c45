#include "video-convert.h"
#include "frame-queue.h"
#include "headless-obs.h"
#include "atomic-file.h"
#include "progress.h"
#include "segments.h"
#include "settings-table.h"
#include "video-input.h"
#include "video-output.h"

#include <cstdio>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

void report(const std::string &message)
{
	fprintf(stderr, "lensfold-convert: %s\n", message.c_str());
}

eye_layout layout_of(obs_source_t *filter)
{
	obs_data_t *settings = obs_source_get_settings(filter);
	const lensfold::input_layout layout = lensfold::layout_of(settings);
	obs_data_release(settings);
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
	obs_data_t *settings = obs_source_get_settings(filter);
	const int current = atoi(obs_data_get_string(settings, setting_key(setting_id::detail)));
	obs_data_release(settings);
	for (int level = current + 1; level <= 6; level++) {
		obs_data_t *change = obs_data_create();
		obs_data_set_string(change, setting_key(setting_id::detail), std::to_string(level).c_str());
		obs_source_update(filter, change);
		obs_data_release(change);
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
	video_input in;
	video_output out;
	atomic_write file;
	~conversion()
	{
		close_video_output(out);
		close_video_input(in);
	}
};

} // namespace

int convert_video(const convert_options &opts, const std::string &input, const std::string &output,
		  obs_source_t *source, obs_source_t *filter, const std::function<int()> &first_frame)
{
	conversion c;
	std::string error;
	video_read_options reading;
	reading.fps = AVRational{opts.fps_num, opts.fps_den};
	reading.allow_damaged = opts.allow_damaged;
	if (const int status = open_video_input(c.in, input, reading, error); status != exit_ok) {
		report(error);
		return status;
	}
	if (const int status = start_range(c.in, opts.range, error); status != exit_ok) {
		report(input + ": " + error);
		return status;
	}
	const bool told_interlaced = c.in.interlaced;

	/* The output's size and the codec's limits, known before a frame is decoded: the filter sizes
	 * its output by the picture's size alone, which a picture without pixels has too. */
	show_size(source, c.in.width, c.in.height);
	uint32_t width = 0, height = 0;
	if (!filtered_size(source, width, height)) {
		report("the filter made an empty picture of " + input);
		return exit_failed;
	}
	if (const std::string limit = check_encodable(opts.encode.codec, width, height); !limit.empty()) {
		const std::string fit = fitting_setting(opts.encode.codec, source, filter);
		report(limit + (fit.empty() ? "" : "; " + fit + " fits"));
		return exit_usage;
	}

	/* A segment of --jobs goes into the file its parent made for it. */
	const bool segment = !opts.segment_file.empty();
	if (const std::string e = segment ? "" : begin_atomic_write(output, c.file); !e.empty()) {
		report("cannot write " + output + ": " + e);
		return exit_output;
	}
	std::vector<std::string> notices = c.in.notices;
	c.out.exact_start = !whole_range(opts.range);
	const bool opened = open_video_output(c.out, segment ? opts.segment_file : c.file.temporary,
					      video_container(output), opts.encode, width, height, layout_of(filter),
					      c.in, notices, error);
	for (const std::string &n : notices)
		report("notice: " + n);
	if (!opened) {
		report(output + ": " + error);
		return exit_output;
	}

	/* Decoding, the filter and encoding overlap: a thread each for the first and the last, the
	 * filter here, where libobs's graphics calls are made. */
	frame_queue decoded, filtered;
	buffer_pool buffers;
	std::mutex failure_mutex;
	int failure = exit_ok;
	std::string failure_text;
	auto fail = [&](int status, const std::string &text) {
		{
			std::lock_guard<std::mutex> lock(failure_mutex);
			if (failure == exit_ok) {
				failure = status;
				failure_text = text;
			}
		}
		queue_abort(decoded);
		queue_abort(filtered);
	};

	std::thread reader([&] {
		std::string e;
		auto other_packet = [&](AVPacket *packet) {
			stage_item item;
			item.packet = av_packet_clone(packet);
			return item.packet && queue_push(decoded, std::move(item));
		};
		for (;;) {
			video_frame frame;
			frame.rgba = pool_take(buffers);
			const int got = read_range_frame(c.in, opts.range, frame, other_packet, e);
			if (got == 0)
				break;
			if (got < 0) {
				fail(exit_input, input + ": " + e);
				return;
			}
			stage_item item;
			item.rgba = std::move(frame.rgba);
			item.pts = frame.pts;
			item.duration = frame.duration;
			if (!queue_push(decoded, std::move(item)))
				return;
		}
		queue_end(decoded);
	});
	std::thread writer([&] {
		std::string e;
		stage_item item;
		while (queue_pop(filtered, item)) {
			if (item.packet) {
				const bool copied = copy_packet(c.out, item.packet, c.in.start_time, e);
				av_packet_free(&item.packet);
				if (!copied) {
					fail(exit_output, output + ": " + e);
					return;
				}
				continue;
			}
			if (!write_video_frame(c.out, item.rgba.data(), item.pts, item.duration, e)) {
				fail(exit_output, output + ": " + e);
				return;
			}
			pool_return(buffers, std::move(item.rgba));
		}
	});

	progress bar;
	bar.shown = !opts.quiet && isatty(STDERR_FILENO);
	const size_t total = size_t(std::max<int64_t>(c.in.expected_frames, 0));
	size_t done = 0;
	stage_item item;
	while (queue_pop(decoded, item)) {
		if (item.packet) {
			queue_push(filtered, std::move(item));
			continue;
		}
		if (!show_rgba(source, item.rgba.data(), c.in.width, c.in.height, error)) {
			fail(exit_input, input + ": " + error);
			break;
		}
		/* The filter's render target is refilled once per tick. One counted tick is not enough:
		 * it can be a tick that had already reset the render target before the new frame was
		 * shown, and the frame would come out as the one before it. The second tick begins after
		 * the frame was shown. */
		if (!wait_ticks(2)) {
			fail(exit_failed, "libobs's video thread stopped ticking");
			break;
		}
		if (++done == 1) {
			progress_clear(bar);
			if (const int status = first_frame(); status != exit_ok) {
				fail(status, "");
				break;
			}
		}
		if (!render_source(source, width, height, item.rgba, false)) {
			fail(exit_failed, "reading frame " + std::to_string(done) + " back failed");
			break;
		}
		if (!queue_push(filtered, std::move(item)))
			break;
		progress_update(bar, done, std::max(total, done));
	}
	queue_end(filtered);
	reader.join();
	writer.join();
	if (failure != exit_ok) {
		progress_clear(bar);
		if (!failure_text.empty())
			report(failure_text);
		return failure;
	}
	progress_finish(bar);
	if (done == 0) {
		report(input + " holds no video frames" + range_text(opts.range) +
		       (c.in.damage.empty() ? "" : ": " + c.in.damage));
		return exit_input;
	}
	if (!c.in.damage.empty())
		report("warning: " + input + " is damaged or truncated: " + c.in.damage + "; converted the " +
		       std::to_string(c.in.frames_read) + " frames it holds");
	if (c.in.frames_moved > 0)
		report("notice: " + std::to_string(c.in.frames_moved) +
		       " of the input's frames had no later time than " +
		       "the frame before; each follows it one tick (" + std::to_string(c.in.time_base.num) + "/" +
		       std::to_string(c.in.time_base.den) + " s) later");
	if (c.in.interlaced && !told_interlaced)
		report("notice: " + interlace_notice());
	if (!finish_video_output(c.out, error)) {
		report(output + ": " + error);
		return exit_output;
	}
	if (segment)
		return exit_ok;
	if (const std::string e = commit_atomic_write(c.file); !e.empty()) {
		report("cannot write " + output + ": " + e);
		return exit_output;
	}
	printf("%s\n", output.c_str());
	fflush(stdout);
	return exit_ok;
}
