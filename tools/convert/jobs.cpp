/*
 * Converts one video in several processes: splits its time range, forks a child for each part,
 * waits for them and joins their segments. A child leaves run_segments with -1 and opts narrowed
 * to its part, and goes on as an ordinary conversion; the parent stays to collect the results. The
 * temporaries are begun before the fork, so that both sides know their names. The first failure
 * stops the other children and gives the exit status.
 */
#include "jobs.h"
#include "atomic-file.h"
#include "concat.h"
#include "interrupt.h"
#include "segments.h"
#include "video-input.h"

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

void report(const std::string &message)
{
	fprintf(stderr, "lensfold-convert: %s\n", message.c_str());
}

/* The range split into n ranges of equal length; the first and last keep the range's open ends.
 * Fewer when the video has fewer frames. */
std::vector<time_range> split_range(const convert_options &opts, std::string &error, int &status)
{
	video_input in;
	video_read_options reading;
	reading.fps = AVRational{opts.fps_num, opts.fps_den};
	reading.allow_damaged = opts.allow_damaged;
	status = open_video_input(in, opts.input, reading, error);
	if (status != exit_ok)
		return {};
	// An open start counts as 0, and an end beyond the video is drawn in to its duration, so that
	// the cuts fall inside it.
	int64_t start = std::max<int64_t>(opts.range.from, 0);
	int64_t end = opts.range.to;
	if (in.format->duration > 0)
		end = std::min(end, in.format->duration);
	int64_t frames = opts.jobs;
	// Times are in microseconds: 2000000 at 30 frames per second give 60 frames. With an unknown
	// rate or end the number of jobs stands in.
	if (in.frame_rate.num > 0 && end != INT64_MAX)
		frames = av_rescale_q(end - start, AVRational{1, 1000000}, av_inv_q(in.frame_rate));
	close_video_input(in);
	// At least one part, and no more than there are frames: 3 frames with 8 jobs give 3 parts.
	const int n = int(std::clamp<int64_t>(frames, 1, opts.jobs));
	// Without a known end there is nothing to divide; a single range makes the caller convert in
	// this process.
	if (end == INT64_MAX || end <= start)
		return {opts.range};
	std::vector<time_range> ranges(size_t(n), opts.range);
	for (int k = 1; k < n; k++) {
		// Multiplied before it is divided, so that rounding does not add up: 10 seconds in 3 parts
		// are cut at 3333333 and 6666666. The same cut ends one part and starts the next.
		const int64_t cut = start + (end - start) * k / n;
		ranges[size_t(k) - 1].to = cut;
		ranges[size_t(k)].from = cut;
	}
	return ranges;
}

std::string ended_text(int wait_status)
{
	if (WIFSIGNALED(wait_status))
		return "was stopped by signal " + std::to_string(WTERMSIG(wait_status)) + " (" +
		       strsignal(WTERMSIG(wait_status)) + ")";
	return "failed (status " + std::to_string(WEXITSTATUS(wait_status)) + ")";
}

} // namespace

int run_segments(convert_options &opts, const frame_plan &plan)
{
	const bool ranged = !whole_range(opts.range);
	if (!ranged && opts.jobs <= 1)
		return -1;
	if (!plan.video || opts.detect_circles || opts.align_eyes || opts.print_settings) {
		report("--from, --to and --jobs go with the conversion of a video into a video");
		return exit_usage;
	}
	// A negative start counts as 0, so --to 0 is an empty range as well.
	if (opts.range.to != INT64_MAX && opts.range.to <= std::max<int64_t>(opts.range.from, 0)) {
		report("the range" + range_text(opts.range) + " is empty: --to must come after --from");
		return exit_usage;
	}
	if (opts.jobs <= 1)
		return -1;

	std::string error;
	int status = exit_ok;
	const std::vector<time_range> ranges = split_range(opts, error, status);
	if (status != exit_ok) {
		report(error);
		return status;
	}
	if (ranges.size() == 1) {
		opts.jobs = 1;
		return -1;
	}
	const size_t n = ranges.size();
	for (const std::string &stale : remove_stale_temporaries({opts.output}))
		report("notice: removed " + stale + ", left by a run that was stopped");

	/* The segments are temporaries of the output, this process's: removed when it fails or is
	 * stopped, and by the next run when it was killed. Never released in a child, which must
	 * not remove them when it ends. */
	auto *segments = new std::vector<atomic_write>(n);
	auto drop_segments = [&] {
		delete segments;
	};
	for (atomic_write &w : *segments) {
		if (const std::string e = begin_atomic_write(opts.output, w); !e.empty()) {
			report("cannot write " + opts.output + ": " + e);
			drop_segments();
			return exit_output;
		}
	}

	// Text still buffered at the fork would be copied into each child and could be printed again.
	fflush(stdout);
	fflush(stderr);
	const pid_t parent = getpid();
	std::vector<pid_t> children;
	for (size_t k = 0; k < n; k++) {
		const pid_t pid = fork();
		if (pid == 0) {
			/* Stopped with its parent, whatever ends it. */
			prctl(PR_SET_PDEATHSIG, SIGTERM);
			// A parent that died between fork and prctl triggers no signal; the changed parent id
			// gives it away.
			if (getppid() != parent)
				_exit(128 + SIGTERM);
			// fork copies only the calling thread, so the parent's thread that waits for signals
			// does not exist here.
			interrupt_restart();
			opts.range = ranges[k];
			opts.segment_file = (*segments)[k].temporary;
			opts.jobs = 1;
			opts.quiet = true;
			/* Every part measures the same path: the first writes it. */
			if (k > 0) {
				opts.export_mesh.clear();
				opts.motion_file.clear();
			}
			return -1;
		}
		// The children already started are stopped and still waited for below.
		if (pid < 0) {
			report(std::string("cannot start a process for a segment: ") + strerror(errno));
			status = exit_failed;
			break;
		}
		children.push_back(pid);
	}

	if (status != exit_ok) {
		for (const pid_t child : children)
			kill(child, SIGTERM);
	}

	/* The first failure is the whole's; the others are stopped. */
	size_t running = children.size();
	while (running > 0) {
		int wait_status = 0;
		const pid_t pid = waitpid(-1, &wait_status, 0);
		// An interrupted wait is repeated; another failure, such as no child being left, ends the
		// loop.
		if (pid < 0) {
			if (errno == EINTR)
				continue;
			break;
		}
		const auto it = std::find(children.begin(), children.end(), pid);
		if (it == children.end())
			continue;
		running--;
		const size_t k = size_t(it - children.begin());
		*it = 0;
		const bool ok = WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
		// Once a failure is recorded, the others end by the SIGTERM sent to them and are not
		// reported.
		if (ok || status != exit_ok)
			continue;
		report("segment " + std::to_string(k + 1) + " of " + std::to_string(n) + range_text(ranges[k]) + " " +
		       ended_text(wait_status));
		// Follows the shells' form: a child killed by SIGKILL gives 128 + 9 = 137.
		status = WIFSIGNALED(wait_status) ? 128 + WTERMSIG(wait_status) : WEXITSTATUS(wait_status);
		for (const pid_t other : children) {
			// A collected child's entry is 0: its process id may be in use again, and kill with 0
			// would signal this whole process group.
			if (other > 0)
				kill(other, SIGTERM);
		}
	}
	if (status == exit_ok) {
		std::vector<std::string> files;
		for (const atomic_write &w : *segments)
			files.push_back(w.temporary);
		av_log_set_level(opts.verbose ? AV_LOG_INFO : AV_LOG_ERROR);
		status = join_segments(files, opts.output, error);
		if (status != exit_ok)
			report(error);
	}
	// Only after the join, which reads the temporaries.
	drop_segments();
	if (status == exit_ok) {
		printf("%s\n", opts.output.c_str());
		fflush(stdout);
	}
	return status;
}
