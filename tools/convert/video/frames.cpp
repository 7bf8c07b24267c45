/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "frames.h"
#include "atomic-file.h"
#include "options.h"
#include "video-input.h"
#include "video-output.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

/* A printf pattern with one integer conversion: %d, %Nd or %0Nd ("%%" is a literal %). */
struct number_pattern {
	std::string prefix, suffix;
	std::string conversion; /* e.g. "%04d" */
};

bool parse_pattern(const std::string &text, number_pattern &out)
{
	std::string prefix, suffix, conversion;
	bool found = false;
	for (size_t i = 0; i < text.size(); i++) {
		std::string &part = found ? suffix : prefix;
		if (text[i] != '%') {
			part += text[i];
			continue;
		}
		if (i + 1 < text.size() && text[i + 1] == '%') {
			part += '%';
			i++;
			continue;
		}
		size_t j = i + 1;
		while (j < text.size() && isdigit(static_cast<unsigned char>(text[j])))
			j++;
		if (found || j >= text.size() || text[j] != 'd' || j - i > 4)
			return false;
		conversion = text.substr(i, j - i + 1);
		found = true;
		i = j;
	}
	if (!found)
		return false;
	out = {prefix, suffix, conversion};
	return true;
}

std::string format_pattern(const number_pattern &p, long n)
{
	char digits[32];
	snprintf(digits, sizeof(digits), (p.conversion.substr(0, p.conversion.size() - 1) + "ld").c_str(), n);
	return p.prefix + digits + p.suffix;
}

bool has_png_extension(const std::string &path)
{
	std::string ext = fs::path(path).extension().string();
	std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
	return ext == ".png";
}

bool is_picture_name(const std::string &name)
{
	static const char *extensions[] = {".png", ".jpg", ".jpeg", ".bmp", ".tga", ".gif", ".webp", ".tif", ".tiff"};
	std::string ext = fs::path(name).extension().string();
	std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
	return std::any_of(std::begin(extensions), std::end(extensions), [&](const char *e) { return ext == e; });
}

/* The frames of a pattern: every file of the pattern's directory that the pattern prints for
 * some number, in number order. */
int list_pattern(const number_pattern &p, std::vector<std::pair<long, std::string>> &found, std::string &error)
{
	const fs::path pattern_path(p.prefix + "0" + p.suffix);
	if (p.suffix.find('/') != std::string::npos) {
		error = "the number in an input pattern must be in the file name, not a directory";
		return exit_usage;
	}
	const fs::path dir = pattern_path.has_parent_path() ? pattern_path.parent_path() : fs::path(".");
	const std::string dir_prefix = pattern_path.has_parent_path() ? dir.string() + "/" : "";
	std::error_code ec;
	fs::directory_iterator it(dir, ec);
	if (ec) {
		error = "cannot read the input directory " + dir.string() + ": " + ec.message();
		return exit_input;
	}
	const std::string name_prefix = p.prefix.substr(dir_prefix.size());
	for (const fs::directory_entry &entry : it) {
		const std::string name = entry.path().filename().string();
		if (name.size() <= name_prefix.size() + p.suffix.size() || name.rfind(name_prefix, 0) != 0 ||
		    name.compare(name.size() - p.suffix.size(), p.suffix.size(), p.suffix) != 0)
			continue;
		const std::string middle =
			name.substr(name_prefix.size(), name.size() - name_prefix.size() - p.suffix.size());
		if (middle.size() > 15 || !std::all_of(middle.begin(), middle.end(), ::isdigit))
			continue;
		const long n = std::stol(middle);
		const std::string path = dir_prefix + name;
		if (format_pattern(p, n) == path)
			found.emplace_back(n, path);
	}
	std::sort(found.begin(), found.end());
	return exit_ok;
}

/* Runs of numbers missing between the first and the last frame of a numbered sequence. */
std::vector<std::string> find_gaps(const std::vector<std::pair<long, std::string>> &frames)
{
	std::vector<std::string> gaps;
	for (size_t i = 1; i < frames.size(); i++) {
		const long from = frames[i - 1].first + 1, to = frames[i].first - 1;
		if (from == to)
			gaps.push_back(std::to_string(from));
		else if (from < to)
			gaps.push_back(std::to_string(from) + " to " + std::to_string(to));
	}
	return gaps;
}

/* The directory that would hold path, and the nearest of it and its ancestors that exists. */
fs::path holding_directory(const std::string &path)
{
	const fs::path p(path);
	return p.has_parent_path() ? p.parent_path() : fs::path(".");
}

fs::path nearest_existing(fs::path dir, std::vector<std::string> *missing)
{
	std::error_code ec;
	std::vector<std::string> chain;
	while (!dir.empty() && !fs::exists(dir, ec)) {
		chain.push_back(dir.string());
		dir = dir.parent_path();
	}
	if (missing)
		missing->insert(missing->end(), chain.rbegin(), chain.rend());
	return dir.empty() ? fs::path(".") : dir;
}

/* Whether an existing output may be replaced: only a regular file, and a read-only one only when
 * forced. A new name is fine. Sets the reason and returns the exit status. */
int check_replaceable(const std::string &path, bool force, std::string &error)
{
	struct stat st;
	if (stat(path.c_str(), &st) != 0)
		return exit_ok;
	if (S_ISDIR(st.st_mode)) {
		error = "cannot write " + path + ": it is a directory";
		return exit_output;
	}
	if (!S_ISREG(st.st_mode)) {
		error = "will not write " + path + ": it is not a regular file (a device, FIFO or socket)";
		return exit_usage;
	}
	if ((st.st_mode & 0222) == 0 && !force) {
		error = "will not replace " + path + ": it is read-only (give --force to replace it)";
		return exit_output;
	}
	return exit_ok;
}

/* A directory to be created: nothing of that name may be in the way. */
bool new_dir_ok(const std::string &dir, std::string &error)
{
	struct stat st;
	if (lstat(dir.c_str(), &st) == 0) {
		error = "cannot create the output directory " + dir + ": a file of that name is in the way";
		return false;
	}
	return true;
}

bool same_file(const std::string &a, const std::string &b)
{
	struct stat sa, sb;
	if (stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0)
		return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
	std::error_code ea, eb;
	return fs::weakly_canonical(fs::absolute(a), ea) == fs::weakly_canonical(fs::absolute(b), eb);
}

} // namespace

namespace {

bool output_directory_writable(const std::string &path, std::string &error)
{
	/* A directory still to be created is as writable as its nearest existing ancestor. */
	const std::string dir = nearest_existing(holding_directory(path), nullptr).string();
	struct stat st;
	if (stat(dir.c_str(), &st) != 0) {
		error = "cannot write " + path + ": directory " + dir + ": " + strerror(errno);
		return false;
	}
	if (!S_ISDIR(st.st_mode)) {
		error = "cannot write " + path + ": " + dir + " is not a directory";
		return false;
	}
	if (access(dir.c_str(), W_OK | X_OK) != 0) {
		error = "cannot write " + path + ": directory " + dir + ": " + strerror(errno);
		return false;
	}
	return true;
}

/* An output file: its directory writable (or to be made in a writable one), and where the file
 * exists, one that may be replaced. */
int check_output_file(const std::string &path, bool force, std::string &error)
{
	/* A symbolic link is written through: the file it names is replaced, in its directory. */
	std::string target;
	if (const std::string e = atomic_write_target(path, target); !e.empty()) {
		error = "will not write " + path + ": " + e;
		return exit_output;
	}
	if (!output_directory_writable(target, error))
		return exit_output;
	return check_replaceable(path, force, error);
}

} // namespace

namespace {

using numbered_inputs = std::vector<std::pair<long, std::string>>;

/* The pictures of a directory, in name order, numbered from 1. */
int list_directory(const std::string &input, numbered_inputs &inputs, std::string &error)
{
	std::error_code ec;
	fs::directory_iterator it(input, ec);
	if (ec) {
		error = "cannot read the input directory " + input + ": " + ec.message();
		return exit_input;
	}
	std::vector<std::string> names;
	for (const fs::directory_entry &entry : it) {
		const std::string name = entry.path().filename().string();
		if (name[0] != '.' && is_picture_name(name) && entry.is_regular_file(ec))
			names.push_back(name);
	}
	std::sort(names.begin(), names.end());
	const std::string dir = input.back() == '/' ? input : input + "/";
	for (size_t i = 0; i < names.size(); i++)
		inputs.emplace_back(long(i + 1), dir + names[i]);
	if (inputs.empty()) {
		error = "no pictures (.png, .jpg, ...) in the input directory " + input;
		return exit_input;
	}
	return exit_ok;
}

/* The input frames: of a pattern, a directory, or the one file. */
int list_inputs(const std::string &input, frame_plan &plan, numbered_inputs &inputs, std::string &error)
{
	struct stat st;
	/* A name that exists is that file or directory, whatever it holds; a pattern only when not. */
	const bool input_exists = stat(input.c_str(), &st) == 0;
	if (!input_exists && input.find('%') != std::string::npos) {
		number_pattern in_pattern;
		if (!parse_pattern(input, in_pattern)) {
			error = "input pattern " + input + " needs exactly one %d, %Nd or %0Nd";
			return exit_usage;
		}
		if (const int status = list_pattern(in_pattern, inputs, error); status != exit_ok)
			return status;
		if (inputs.empty()) {
			error = "no input frames match " + input;
			return exit_input;
		}
		plan.gaps = find_gaps(inputs);
		plan.sequence = true;
	} else if (!input_exists) {
		error = "cannot read " + input + ": " + strerror(errno);
		return exit_input;
	} else if (S_ISDIR(st.st_mode)) {
		if (const int status = list_directory(input, inputs, error); status != exit_ok)
			return status;
		plan.sequence = true;
	} else {
		/* A FIFO or a device would block the decoder or never end. */
		if (!S_ISREG(st.st_mode)) {
			error = "cannot read " + input + ": it is not a regular file (a device, FIFO or socket)";
			return exit_input;
		}
		if (access(input.c_str(), R_OK) != 0) {
			error = "cannot read " + input + ": " + strerror(errno);
			return exit_input;
		}
		inputs.emplace_back(1, input);
	}
	/* Pattern frames are checked too: a FIFO can be named like a frame. */
	for (const auto &[number, path] : inputs) {
		if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
			error = "cannot read " + path + ": it is not a regular file (a device, FIFO or socket)";
			return exit_input;
		}
	}
	return exit_ok;
}

/* A video goes to a video file, and only a video does. */
int check_video_pairing(const std::string &input, const std::string &output, frame_plan &plan, std::string &error)
{
	plan.video = !video_container(output).empty();
	if (plan.video && plan.sequence) {
		error = "a video output (" + output + ") needs one video file as input, not a sequence";
		return exit_usage;
	}
	if (!plan.video && has_video_extension(output)) {
		error = "output " + output +
			" must end in .mp4, .mkv or .webm: other containers cannot carry the VR180 metadata";
		return exit_usage;
	}
	if (!plan.video && !plan.sequence && !output.empty() && has_video_extension(input)) {
		error = input + " is a video: give an output ending in .mp4, .mkv or .webm";
		return exit_usage;
	}
	return exit_ok;
}

/* How the outputs are named. */
struct output_naming {
	bool pattern = false;
	bool dir = false;
	number_pattern numbered;
};

/* Where the results go: one file, a pattern or a directory, and the directories to be made. */
int plan_outputs(const std::string &output, frame_plan &plan, output_naming &naming, std::string &error)
{
	struct stat st;
	/* One picture has one output file, whatever its name holds. */
	naming.pattern = plan.sequence && output.find('%') != std::string::npos;
	if (output.empty()) {
		/* No pictures written: only a mesh export or the settings are wanted. */
	} else if (naming.pattern) {
		if (!parse_pattern(output, naming.numbered) || !has_png_extension(format_pattern(naming.numbered, 0))) {
			error = "output pattern " + output + " needs exactly one %d, %Nd or %0Nd and a .png ending";
			return exit_usage;
		}
		if (const fs::path dir = fs::path(format_pattern(naming.numbered, 0)).parent_path(); !dir.empty())
			nearest_existing(dir, &plan.new_dirs);
	} else {
		/* A video goes to one file: a directory of its name is in the way. */
		naming.dir = !plan.video && (plan.sequence || output.back() == '/' ||
					     (stat(output.c_str(), &st) == 0 && S_ISDIR(st.st_mode)));
		if (plan.sequence && output.back() != '/' && has_png_extension(output) &&
		    !(stat(output.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
			error = "a sequence needs an output directory or pattern (such as out/%04d.png), not " + output;
			return exit_usage;
		}
		if (!naming.dir && !has_png_extension(output) && !plan.video) {
			error = "output " + output + " must be a .png file (or a directory)";
			return exit_usage;
		}
		if (naming.dir)
			nearest_existing(fs::path(output), &plan.new_dirs);
		/* One file is written into a directory that exists: a missing one is a typing slip more
		 * often than a wish, and failing at the end of a conversion would waste it. */
		std::error_code ec;
		if (const fs::path dir = holding_directory(output); !naming.dir && !fs::exists(dir, ec)) {
			error = "cannot write " + output + ": the directory " + dir.string() +
				" does not exist (create it first, or give another -o)";
			return exit_output;
		}
	}
	for (const std::string &dir : plan.new_dirs) {
		if (!new_dir_ok(dir, error))
			return exit_output;
	}
	return exit_ok;
}

/* Refuses to overwrite an input, or to write two frames to one file. */
int check_distinct_outputs(const frame_plan &plan, std::string &error)
{
	struct stat st;
	std::set<std::pair<dev_t, ino_t>> input_files;
	for (const frame &f : plan.frames) {
		if (stat(f.input.c_str(), &st) == 0)
			input_files.insert({st.st_dev, st.st_ino});
	}
	std::set<std::string> outputs;
	for (const frame &f : plan.frames) {
		if (stat(f.output.c_str(), &st) == 0 && input_files.count({st.st_dev, st.st_ino})) {
			error = "output " + f.output + " would overwrite an input";
			return exit_usage;
		}
		if (!outputs.insert(f.output).second) {
			error = "two input frames would both be written to " + f.output;
			return exit_usage;
		}
	}
	return exit_ok;
}

} // namespace

int plan_frames(const std::string &input, const std::string &output, bool force, frame_plan &plan, std::string &error)
{
	plan = {};
	numbered_inputs inputs;
	output_naming naming;
	if (const int status = list_inputs(input, plan, inputs, error); status != exit_ok)
		return status;
	if (const int status = check_video_pairing(input, output, plan, error); status != exit_ok)
		return status;
	if (const int status = plan_outputs(output, plan, naming, error); status != exit_ok)
		return status;
	for (const auto &[number, path] : inputs) {
		frame f;
		f.input = path;
		if (naming.pattern)
			f.output = format_pattern(naming.numbered, number);
		else if (naming.dir)
			f.output = (fs::path(output) / fs::path(path).filename().replace_extension(".png")).string();
		else
			f.output = output;
		plan.frames.push_back(f);
	}
	if (!output.empty()) {
		if (const int status = check_distinct_outputs(plan, error); status != exit_ok)
			return status;
	}
	for (const frame &f : plan.frames) {
		if (f.output.empty())
			continue;
		if (const int status = check_output_file(f.output, force, error); status != exit_ok)
			return status;
	}
	return exit_ok;
}

int check_mesh_path(const std::string &path, const frame_plan &plan, bool force, std::string &error)
{
	return check_side_file(path, "the mesh", plan, force, error);
}

int check_side_file(const std::string &path, const std::string &what, const frame_plan &plan, bool force,
		    std::string &error)
{
	for (const frame &f : plan.frames) {
		if (same_file(path, f.input)) {
			error = what + " " + path + " would overwrite an input";
			return exit_usage;
		}
		if (!f.output.empty() && same_file(path, f.output)) {
			error = what + " " + path + " and a picture would both be written to " + f.output;
			return exit_usage;
		}
	}
	/* The plug-in writes the mesh into an existing directory only. */
	const fs::path dir = holding_directory(path);
	std::error_code ec;
	if (!fs::exists(dir, ec)) {
		error = "cannot write " + path + ": directory " + dir.string() + ": " + strerror(ENOENT);
		return exit_output;
	}
	return check_output_file(path, force, error);
}

int check_in_place(const std::string &path, bool force, std::string &error)
{
	struct stat st;
	if (stat(path.c_str(), &st) != 0 || access(path.c_str(), R_OK) != 0) {
		error = "cannot read " + path + ": " + strerror(errno);
		return exit_input;
	}
	if (!S_ISREG(st.st_mode)) {
		error = "cannot read " + path + ": it is not a regular file";
		return exit_input;
	}
	if (video_container(path).empty()) {
		error = path + " must end in .mp4, .mkv or .webm: other containers cannot carry the VR180 metadata";
		return exit_usage;
	}
	return check_output_file(path, force, error);
}

int create_output_directories(const frame_plan &plan, std::string &error)
{
	for (const std::string &dir : plan.new_dirs) {
		if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
			error = "cannot create the output directory " + dir + ": " + strerror(errno);
			return exit_output;
		}
	}
	return exit_ok;
}

void remove_empty_new_directories(const frame_plan &plan)
{
	/* rmdir removes only what is empty, innermost first. */
	for (auto it = plan.new_dirs.rbegin(); it != plan.new_dirs.rend(); ++it)
		rmdir(it->c_str());
}
