/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "jobs.h"
#include "atomic-file.h"
#include "concat.h"
#include "interrupt.h"
#include "report.h"
#include "segments.h"
#include "video-input.h"
#include "av-owners.h"
#include "stream-copy.h"
#include "vr180-inject.h"
#include "vr180-mesh.h"

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

/* The environment variables that tell a part of --jobs its parent's pid and what it is. */
constexpr char jobs_parent_variable[] = "LENSFOLD_CONVERT_JOBS_PARENT";
constexpr char jobs_part_variable[] = "LENSFOLD_CONVERT_JOBS_PART";

/* Whether an environment entry ("NAME=value") sets the variable. */
bool sets(const char *entry, const char *variable)
{
	return strncmp(entry, variable, strlen(variable)) == 0 && entry[strlen(variable)] == '=';
}

/* Where the video's last frame ends, from the file's start (microseconds; 0 when unknown): audio
 * that goes on after it has no frames to give the segments past it. */
int64_t video_duration(const video_input &in)
{
	const AVStream *st = in.format->streams[in.stream];
	if (st->duration > 0 && st->start_time != AV_NOPTS_VALUE)
		return av_rescale_q(st->start_time + st->duration, st->time_base, AV_TIME_BASE_Q) - in.start_time;
	return in.format->duration > 0 ? in.format->duration : 0;
}

/* The first stream the output encodes (PCM to AAC in MP4), or "": each part's encoder would start
 * afresh, with a priming lead-in of its own, and the parts' sound would not join. */
std::string encoded_stream(const video_input &in, const convert_options &opts)
{
	output_format_ptr probe;
	const std::string container = video_container(opts.output);
	if (alloc_output_format(probe, container.c_str()) < 0)
		return "";
	stream_copy copy;
	stream_copy_request request;
	request.container = container;
	request.video = in.stream;
	request.audio = audio_choice_of(opts.audio);
	std::vector<std::string> notices;
	std::string error, found;
	if (add_copied_streams(copy, in.format.get(), probe.get(), request, notices, error) == copy_outcome::ok) {
		for (size_t i = 0; i < copy.encoders.size() && found.empty(); i++) {
			if (copy.encoders[i])
				found = stream_name(in.format->streams[i]);
		}
	}
	close_stream_copy(copy);
	return found;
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
	int64_t start = std::max<int64_t>(opts.range.from, 0);
	int64_t end = opts.range.to;
	if (const int64_t video_end = video_duration(in); video_end > 0)
		end = std::min(end, video_end);
	int64_t frames = opts.jobs;
	if (in.frame_rate.num > 0 && end != INT64_MAX)
		frames = av_rescale_q(end - start, AVRational{1, 1000000}, av_inv_q(in.frame_rate));
	const std::string encoded = encoded_stream(in, opts);
	close_video_input(in);
	if (!encoded.empty()) {
		report("notice: converting in one process, not " + std::to_string(opts.jobs) + ": " + encoded +
		       " is encoded, and parts encoded apart would not join");
		return {opts.range};
	}
	const int n = int(std::clamp<int64_t>(frames, 1, opts.jobs));
	if (end == INT64_MAX || end <= start)
		return {opts.range};
	std::vector<time_range> ranges(size_t(n), opts.range);
	for (int k = 1; k < n; k++) {
		const int64_t cut = start + (end - start) * k / n;
		ranges[size_t(k) - 1].to = cut;
		ranges[size_t(k)].from = cut;
	}
	return ranges;
}

/* A time as --from and --to read it, to the microsecond. */
std::string time_argument(int64_t us)
{
	char text[32];
	snprintf(text, sizeof(text), "%lld.%06lld", (long long)(us / 1000000), (long long)(us % 1000000));
	return text;
}

/* The command that converts one part: the run's own, with the part's range and file in place of
 * --jobs, --from, --to and -o, and quiet; the mesh and the motion file are the first part's to write
 * (every part measures the same path). The same command
 * converts the part on another machine. */
std::vector<std::string> part_command(const convert_options &opts, const time_range &range, const std::string &file,
				      bool first)
{
	std::vector<std::string> command = {"lensfold-convert"};
	std::string input;
	for (const given_argument &a : opts.arguments) {
		if (a.name.empty())
			input = a.value;
		else if (a.name != "--jobs" && a.name != "--output" && a.name != "--from" && a.name != "--to" &&
			 a.name != "--quiet" && (first || (a.name != "--export-mesh" && a.name != "--motion-file"))) {
			command.push_back(a.name);
			if (!a.flag)
				command.push_back(a.value);
		}
	}
	if (range.from != INT64_MIN)
		command.insert(command.end(), {"--from", time_argument(range.from)});
	if (range.to != INT64_MAX)
		command.insert(command.end(), {"--to", time_argument(range.to)});
	command.insert(command.end(), {"--quiet", "-o", file, "--", input});
	return command;
}

/* Starts the converter itself (a fresh process: libobs, FFmpeg and the driver never run after a
 * fork of this one, whose threads hold their locks) with the command, its output line dropped and
 * the signals unblocked; the part ends with this process (follow_jobs_parent). Returns its pid, or
 * -1 with the reason. */
pid_t spawn_part(const std::vector<std::string> &command, const std::string &name, std::string &error)
{
	std::vector<char *> argv;
	for (const std::string &word : command)
		argv.push_back(const_cast<char *>(word.c_str()));
	argv.push_back(nullptr);
	const std::string parent = std::string(jobs_parent_variable) + "=" + std::to_string(getpid());
	const std::string part = std::string(jobs_part_variable) + "=" + name;
	std::vector<char *> env;
	for (char **e = environ; *e; e++) {
		if (!sets(*e, jobs_parent_variable) && !sets(*e, jobs_part_variable))
			env.push_back(*e);
	}
	env.push_back(const_cast<char *>(parent.c_str()));
	env.push_back(const_cast<char *>(part.c_str()));
	env.push_back(nullptr);

	posix_spawn_file_actions_t actions;
	posix_spawnattr_t attr;
	posix_spawn_file_actions_init(&actions);
	posix_spawnattr_init(&attr);
	posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
	sigset_t none;
	sigemptyset(&none);
	posix_spawnattr_setsigmask(&attr, &none);
	posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
	pid_t pid = -1;
	const int r = posix_spawn(&pid, "/proc/self/exe", &actions, &attr, argv.data(), env.data());
	posix_spawnattr_destroy(&attr);
	posix_spawn_file_actions_destroy(&actions);
	if (r != 0) {
		error = strerror(r);
		return -1;
	}
	return pid;
}

std::string ended_text(int wait_status)
{
	if (WIFSIGNALED(wait_status))
		return "was stopped by signal " + std::to_string(WTERMSIG(wait_status)) + " (" +
		       strsignal(WTERMSIG(wait_status)) + ")";
	return "failed (status " + std::to_string(WEXITSTATUS(wait_status)) + ")";
}

/* Refuses a range or --jobs where they do not apply: the status, or -1 when they do. */
int refuse_parts(const convert_options &opts, const frame_plan &plan)
{
	if (!plan.video || opts.detect_circles || opts.align_eyes || opts.print_settings) {
		report("--from, --to and --jobs go with the conversion of a video into a video");
		return exit_usage;
	}
	if (opts.range.to != INT64_MAX && opts.range.to <= std::max<int64_t>(opts.range.from, 0)) {
		report("the range" + range_text(opts.range) + " is empty: --to must come after --from");
		return exit_usage;
	}
	return -1;
}

/* The segments are temporaries of the output, this process's: removed when it fails or is
 * stopped, and by the next run when it was killed. Each ends with the output's extension,
 * which tells its part the container. */
bool begin_segment_files(const convert_options &opts, std::vector<atomic_write> &segments)
{
	for (atomic_write &w : segments) {
		w.extension = std::filesystem::path(opts.output).extension().string();
		if (const std::string e = begin_atomic_write(opts.output, w); !e.empty()) {
			report("cannot write " + opts.output + ": " + e);
			return false;
		}
	}
	return true;
}

/* Starts a process for each part, named in names; on a failure, stops those started. */
int start_parts(const convert_options &opts, const std::vector<time_range> &ranges,
		const std::vector<atomic_write> &segments, std::vector<pid_t> &children,
		std::vector<std::string> &names)
{
	const size_t n = ranges.size();
	std::string error;
	int status = exit_ok;
	for (size_t k = 0; k < n; k++) {
		names.push_back("segment " + std::to_string(k + 1) + " of " + std::to_string(n) + " (" + opts.input +
				range_text(ranges[k]) + ")");
		const pid_t pid =
			spawn_part(part_command(opts, ranges[k], segments[k].temporary, k == 0), names.back(), error);
		if (pid < 0) {
			report("cannot start the process for " + names.back() + ": " + error);
			status = exit_failed;
			break;
		}
		children.push_back(pid);
	}
	if (status != exit_ok) {
		for (const pid_t child : children)
			kill(child, SIGTERM);
	}
	return status;
}

/* Waits for every part. The first failure is the whole's; the others are stopped. */
int wait_for_parts(std::vector<pid_t> &children, const std::vector<std::string> &names, int status)
{
	size_t running = children.size();
	while (running > 0) {
		int wait_status = 0;
		const pid_t pid = waitpid(-1, &wait_status, 0);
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
		if (ok || status != exit_ok)
			continue;
		report(names[k] + " " + ended_text(wait_status));
		status = WIFSIGNALED(wait_status) ? 128 + WTERMSIG(wait_status) : WEXITSTATUS(wait_status);
		for (const pid_t other : children) {
			if (other > 0)
				kill(other, SIGTERM);
		}
	}
	return status;
}

} // namespace

void follow_jobs_parent()
{
	const char *parent = getenv(jobs_parent_variable);
	if (!parent)
		return;
	const pid_t pid = pid_t(atol(parent));
	/* Its messages say which part it is: its output is a hidden temporary of the parent's. */
	if (const char *part = getenv(jobs_part_variable))
		set_report_prefix(std::string(part) + ": ");
	unsetenv(jobs_parent_variable);
	unsetenv(jobs_part_variable);
	/* Ended with its parent, whatever ends it; at once if it has ended already. */
	prctl(PR_SET_PDEATHSIG, SIGTERM);
	if (getppid() != pid)
		_exit(128 + SIGTERM);
}

int run_segments(convert_options &opts, const frame_plan &plan)
{
	const bool ranged = !whole_range(opts.range);
	if (!ranged && opts.jobs <= 1)
		return -1;
	if (const int refused = refuse_parts(opts, plan); refused >= 0)
		return refused;
	if (opts.jobs <= 1)
		return -1;

	std::string error;
	int status = exit_ok;
	/* Reading the input's length opens its decoder, which may say hello (libdav1d does). */
	av_log_set_level(opts.verbose ? AV_LOG_INFO : AV_LOG_ERROR);
	const std::vector<time_range> ranges = split_range(opts, error, status);
	if (status != exit_ok) {
		report(error);
		return status;
	}
	if (ranges.size() == 1) {
		opts.jobs = 1;
		return -1;
	}
	for (const std::string &stale : remove_stale_temporaries({opts.output}))
		report("notice: removed " + stale + ", left by a run that was stopped");
	std::vector<atomic_write> segments(ranges.size());
	if (!begin_segment_files(opts, segments))
		return exit_output;

	fflush(stdout);
	fflush(stderr);
	std::vector<pid_t> children;
	std::vector<std::string> names;
	status = start_parts(opts, ranges, segments, children, names);
	status = wait_for_parts(children, names, status);
	/* A part killed outright leaves its own temporary of its segment. */
	std::vector<std::string> files;
	for (const atomic_write &w : segments)
		files.push_back(w.temporary);
	remove_stale_temporaries(files);
	if (status == exit_ok) {
		/* Named in messages by what they hold, not by their hidden temporaries. */
		av_log_set_level(opts.verbose ? AV_LOG_INFO : AV_LOG_ERROR);
		drop_mesh_notes();
		status = join_segments(files, opts.output, error, names);
		if (status != exit_ok)
			report(error);
	}
	if (status == exit_ok) {
		printf("%s\n", opts.output.c_str());
		fflush(stdout);
	}
	return status;
}
