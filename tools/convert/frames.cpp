/*
 * Pairs the pictures to convert with the files their results go to. plan_frames gathers the inputs
 * as numbered paths from one file, a directory or a printf pattern, then settles whether the
 * output is a file, a directory or a pattern and names a result for each input. parse_pattern
 * splits a pattern once, and both the matching of inputs and the naming of outputs print numbers
 * through format_pattern. The collision and permission checks come last, as they need the full
 * list of names and the output directory in place.
 */
#include "frames.h"
#include "options.h"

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
	// The text around the number, with "%%" already reduced to "%", so neither part may be used as
	// a printf format again.
	std::string prefix, suffix;
	std::string conversion; /* e.g. "%04d" */
};

// Text goes to the prefix until the conversion is found and to the suffix after it; out is written
// only on success. "a%%b%04d.png" gives the prefix "a%b", the conversion "%04d" and the suffix
// ".png".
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
		// j - i counts the % and the digits of the width, so a width of more than three digits is
		// refused, as is a second conversion.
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
	// The number is a long, so the final d is replaced by ld: "%04d" becomes "%04ld", which prints
	// 12 as "0012".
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
		// The name must be longer than both ends together, which leaves at least one character for
		// the number and keeps the substr length below from wrapping.
		if (name.size() <= name_prefix.size() + p.suffix.size() || name.rfind(name_prefix, 0) != 0 ||
		    name.compare(name.size() - p.suffix.size(), p.suffix.size(), p.suffix) != 0)
			continue;
		const std::string middle =
			name.substr(name_prefix.size(), name.size() - name_prefix.size() - p.suffix.size());
		// Up to 15 digits fit a 64-bit long, so std::stol cannot throw on what passes.
		if (middle.size() > 15 || !std::all_of(middle.begin(), middle.end(), ::isdigit))
			continue;
		const long n = std::stol(middle);
		const std::string path = dir_prefix + name;
		// Printing the number back rejects names with other padding: for %04d, "0012.png" is kept
		// and "12.png" is not, though both read as 12.
		if (format_pattern(p, n) == path)
			found.emplace_back(n, path);
	}
	std::sort(found.begin(), found.end());
	return exit_ok;
}

} // namespace

bool output_directory_writable(const std::string &path, std::string &error)
{
	const fs::path p(path);
	const std::string dir = p.has_parent_path() ? p.parent_path().string() : ".";
	struct stat st;
	if (stat(dir.c_str(), &st) != 0) {
		error = "cannot write " + path + ": directory " + dir + ": " + strerror(errno);
		return false;
	}
	if (!S_ISDIR(st.st_mode)) {
		error = "cannot write " + path + ": " + dir + " is not a directory";
		return false;
	}
	// Creating a file takes write and search permission on its directory, so both are asked for.
	if (access(dir.c_str(), W_OK | X_OK) != 0) {
		error = "cannot write " + path + ": directory " + dir + ": " + strerror(errno);
		return false;
	}
	struct stat target;
	// A path that does not exist yet is the normal case, so a failing stat here is no error.
	if (stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
		error = "cannot write " + path + ": it is a directory";
		return false;
	}
	return true;
}

int plan_frames(const std::string &input, const std::string &output, frame_plan &plan, std::string &error)
{
	plan = {};
	std::vector<std::pair<long, std::string>> inputs;
	number_pattern in_pattern;
	struct stat st;

	// A % anywhere makes the input a pattern before the file system is asked, so a name holding
	// one is not looked up as it stands.
	if (input.find('%') != std::string::npos) {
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
		plan.sequence = true;
	} else if (stat(input.c_str(), &st) != 0) {
		error = "cannot read " + input + ": " + strerror(errno);
		return exit_input;
	} else if (S_ISDIR(st.st_mode)) {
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
		// The iterator's order is unspecified. Names sort as plain text, so "10.png" comes before
		// "2.png" unless the numbers are padded.
		std::sort(names.begin(), names.end());
		const std::string dir = input.back() == '/' ? input : input + "/";
		// A directory's pictures are numbered from 1 by position, whatever digits their names
		// hold; a pattern's frames keep their own numbers. An output pattern prints these numbers.
		for (size_t i = 0; i < names.size(); i++)
			inputs.emplace_back(long(i + 1), dir + names[i]);
		if (inputs.empty()) {
			error = "no pictures (.png, .jpg, ...) in the input directory " + input;
			return exit_input;
		}
		plan.sequence = true;
	} else {
		if (access(input.c_str(), R_OK) != 0) {
			error = "cannot read " + input + ": " + strerror(errno);
			return exit_input;
		}
		inputs.emplace_back(1, input);
	}

	/* Where the results go. */
	number_pattern out_pattern;
	const bool out_is_pattern = output.find('%') != std::string::npos;
	bool out_is_dir = false;
	if (output.empty()) {
		/* No pictures written: only a mesh export or the settings are wanted. */
	} else if (out_is_pattern) {
		if (!plan.sequence) {
			error = "an output pattern (" + output + ") needs a sequence input";
			return exit_usage;
		}
		// The ending is judged on a printed name, with 0 standing in for the number.
		if (!parse_pattern(output, out_pattern) || !has_png_extension(format_pattern(out_pattern, 0))) {
			error = "output pattern " + output + " needs exactly one %d, %Nd or %0Nd and a .png ending";
			return exit_usage;
		}
		if (const fs::path dir = fs::path(format_pattern(out_pattern, 0)).parent_path(); !dir.empty()) {
			std::error_code ec;
			fs::create_directories(dir, ec);
			if (ec) {
				error = "cannot create the output directory " + dir.string() + ": " + ec.message();
				return exit_output;
			}
		}
	} else {
		out_is_dir = plan.sequence || output.back() == '/' ||
			     (stat(output.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
		// A name ending in .png would otherwise become a directory of that name. A trailing slash
		// or an existing directory shows that one is meant.
		if (plan.sequence && output.back() != '/' && has_png_extension(output) &&
		    !(stat(output.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
			error = "a sequence needs an output directory or pattern (such as out/%04d.png), not " + output;
			return exit_usage;
		}
		if (!out_is_dir && !has_png_extension(output)) {
			error = "output " + output + " must be a .png file (or a directory)";
			return exit_usage;
		}
		if (out_is_dir) {
			std::error_code ec;
			fs::create_directories(output, ec);
			if (ec) {
				error = "cannot create the output directory " + output + ": " + ec.message();
				return exit_output;
			}
		}
	}

	for (const auto &[number, path] : inputs) {
		frame f;
		f.input = path;
		// In a directory the input's name is kept and its ending replaced, so "a.jpg" and "a.png"
		// both become "a.png"; the duplicate check below catches that.
		if (out_is_pattern)
			f.output = format_pattern(out_pattern, number);
		else if (out_is_dir)
			f.output = (fs::path(output) / fs::path(path).filename().replace_extension(".png")).string();
		else
			f.output = output;
		plan.frames.push_back(f);
	}

	/* Refuse to overwrite an input, or to write two frames to one file. */
	if (!output.empty()) {
		// Device and inode identify a file however its path is spelled, including through symbolic
		// or hard links.
		std::set<std::pair<dev_t, ino_t>> input_files;
		for (const frame &f : plan.frames) {
			if (stat(f.input.c_str(), &st) == 0)
				input_files.insert({st.st_dev, st.st_ino});
		}
		std::set<std::string> outputs;
		// This needs a loop of its own after all inputs are known, because the output of one frame
		// can be the input of a later one.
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
	}
	// Frames without an output are skipped, so a run that writes no pictures needs no writable
	// directory.
	for (const frame &f : plan.frames) {
		if (!f.output.empty() && !output_directory_writable(f.output, error))
			return exit_output;
	}
	return exit_ok;
}
