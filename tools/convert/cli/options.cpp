/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "options.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <numeric>
#include <span>

namespace {

// Turns the command line into a convert_options record and writes the help text, both from one
// table of options. The table is built once, on first use: the converter's own rows come first,
// then an option for each settings row that holds a value. parse_arguments walks argv once, looks
// each name up in the table and hands its value to apply_option, which sets a flag or path, calls
// the row's parser or queues a settings step. Helpers report failure through an error string, and
// the first failure ends the parse with exit_usage. The check_setting functions return the problem
// as text instead, empty when the value is good.
std::string join(std::span<const setting_item> items, const char *separator, const char *quote)
{
	std::string s;
	for (const setting_item &item : items)
		s += std::string(s.empty() ? "" : separator) + quote + item.value + quote;
	return s;
}

// The form for error messages: each item in double quotes, separated by commas. The help text
// calls the other overload with "|" and no quotes.
std::string join(const setting_row &s)
{
	return join(s.items, ", ", "\"");
}

// %g keeps six significant digits and drops trailing zeros, so 30.0 prints as 30 and 0.050 as
// 0.05. The longest such text fits the 32 bytes easily.
std::string format_number(double v)
{
	char text[32];
	snprintf(text, sizeof(text), "%g", v);
	return text;
}

std::string quoted(const std::string &value)
{
	return "\"" + value + "\"";
}

// A size_list counts as an integer here: its value is checked as a whole number within the range,
// not against the row's items.
bool is_integer(const setting_row &s)
{
	return s.kind == setting_kind::integer || s.kind == setting_kind::size_list;
}

// Both ends belong to the range, matching the checks below, which refuse only values less than min
// or greater than max.
std::string range_text(const setting_row &s)
{
	return format_number(s.range.min) + " to " + format_number(s.range.max);
}

} // namespace

// The key with hyphens for underscores, so eye_height becomes --eye-height. The option table and
// the error messages both derive the name here, so a message names the option as it must be typed.
std::string option_name(const setting_row &s)
{
	std::string name = std::string("--") + s.key;
	std::replace(name.begin(), name.end(), '_', '-');
	return name;
}

// Checks a value that arrives as a string. The result is empty when it is good, otherwise the end
// of a sentence without the option's name, which check_value puts in front for the command line. A
// numeric setting is refused here even if the string spells a number; check_setting_text is the
// one that parses numbers out of text.
std::string check_setting_string(const setting_row &s, const std::string &value)
{
	// The two words must match exactly: "True", "1" and "yes" are refused.
	if (s.kind == setting_kind::toggle)
		return value == "true" || value == "false" ? "" : quoted(value) + " is not one of \"true\", \"false\"";
	if (s.kind != setting_kind::list)
		return quoted(value) + " is not a number";
	if (setting_item_index(s, value.c_str()) >= 0)
		return "";
	return quoted(value) + " is not one of " + join(s);
}

// Checks a value that arrives as a number, with the caller saying through integral whether it was
// a whole one. The tests go from kind to finiteness to wholeness to range, so the message names
// the first thing that is wrong.
std::string check_setting_number(const setting_row &s, double value, bool integral)
{
	if (s.kind == setting_kind::toggle)
		return format_number(value) + " is not true or false (a boolean)";
	if (s.kind == setting_kind::list)
		return format_number(value) + " is not one of " + join(s) + " (a string)";
	// This has to come before the range test: NaN compares false with both bounds and would pass
	// it.
	if (!std::isfinite(value))
		return "the value is not a finite number";
	if (is_integer(s) && !integral)
		return format_number(value) + " is not a whole number";
	if (value < s.range.min || value > s.range.max)
		return format_number(value) + " is outside " + range_text(s);
	return "";
}

// Checks a value as typed on the command line. Lists and toggles go to check_setting_string; the
// other kinds are parsed here, with the same range as check_setting_number but the message built
// from the typed text.
std::string check_setting_text(const setting_row &s, const std::string &value)
{
	if (s.kind == setting_kind::list || s.kind == setting_kind::toggle)
		return check_setting_string(s, value);

	const char *text = value.c_str();
	char *end = nullptr;
	// strtoll and strtod set errno on failure but leave it alone on success, so an old value would
	// look like an error.
	errno = 0;
	double v = 0;
	// The integer parse stops at the first character that is not a digit. For "12.5" or "1e3" it
	// leaves end on the "." or the "e", and the test below refuses them as not whole; strtod would
	// read both to the end.
	if (is_integer(s))
		v = double(strtoll(text, &end, 10));
	else
		v = strtod(text, &end);
	// Each test catches a different case. An empty text leaves end on the terminator, so *end
	// alone would accept it as 0. A trailing character makes *end nonzero. ERANGE means the parse
	// hit the limit of its type. "inf" and "nan" parse without an error and are stopped by
	// isfinite.
	if (value.empty() || *end || errno == ERANGE || !std::isfinite(v))
		return quoted(value) + " is not " + (is_integer(s) ? "a whole number" : "a number");
	if (v < s.range.min || v > s.range.max)
		return value + " is outside " + range_text(s);
	return "";
}

namespace {

// Adds the option's name to the problem found. On success error is left as it was, and the value
// itself is stored by the caller.
bool check_value(const setting_row &s, const std::string &value, std::string &error)
{
	const std::string problem = check_setting_text(s, value);
	if (!problem.empty())
		error = option_name(s) + ": " + problem;
	return problem.empty();
}

/* x264's and x265's presets, the same names for both. */
constexpr const char *presets[] = {"ultrafast", "superfast", "veryfast", "faster",   "fast",
				   "medium",    "slow",      "slower",   "veryslow", "placebo"};

/* Sets out to value when it is one of choices. */
bool parse_choice(const std::string &name, const std::string &value, std::initializer_list<const char *> choices,
		  std::string &out, std::string &error)
{
	// The comparison is between a std::string and C strings, so it goes by characters and is
	// case-sensitive. On a mismatch out keeps its earlier value and the message lists the choices
	// in the order given.
	if (std::find(choices.begin(), choices.end(), value) == choices.end()) {
		std::string all;
		for (const char *c : choices)
			all += std::string(all.empty() ? "" : ", ") + "\"" + c + "\"";
		error = name + ": \"" + value + "\" is not one of " + all;
		return false;
	}
	out = value;
	return true;
}

/* Whether the encoder options given so far go together: a CRF the codec takes (checked once the
 * CRF or the codec is given, since either may come first), and not both a CRF and a bit rate. */
bool check_encode_options(const encode_options &out, bool check_crf, std::string &error)
{
	if (check_crf && out.crf > largest_crf_x26x && out.codec != "av1") {
		error = "--crf: " + std::to_string(out.crf) + " is above " + std::to_string(largest_crf_x26x) +
			", the most " + out.codec + " takes (av1 takes up to " + std::to_string(largest_crf_av1) + ")";
		return false;
	}
	// A negative number means not given, so --crf 0 counts as given. Both parsers store their
	// value before calling this, so the second of the two options is refused whichever comes
	// first: --crf 18 --bitrate 40M leaves 18 and 40000000 here, both at least 0.
	if (out.crf >= 0 && out.bitrate >= 0) {
		error = "--crf and --bitrate are alternatives: give one of them";
		return false;
	}
	return true;
}

// The codec is stored before the check, which reads it from the same record and so compares the
// new codec with a CRF already held. An unknown name ends at the && and leaves the old codec in
// place.
bool parse_codec(const std::string &name, const std::string &value, convert_options &options, std::string &error)
{
	return parse_choice(name, value, {"h264", "hevc", "av1"}, options.encode.codec, error) &&
	       check_encode_options(options.encode, true, error);
}

// The engine has no bearing on the CRF's limit, so check_crf is false, as it is for the chroma,
// the preset and the bit rate.
bool parse_engine(const std::string &name, const std::string &value, convert_options &options, std::string &error)
{
	return parse_choice(name, value, {"cpu", "obs", "auto"}, options.encode.engine, error) &&
	       check_encode_options(options.encode, false, error);
}

bool parse_chroma(const std::string &name, const std::string &value, convert_options &options, std::string &error)
{
	return parse_choice(name, value, {"420", "keep"}, options.encode.chroma, error) &&
	       check_encode_options(options.encode, false, error);
}

bool parse_preset(const std::string &name, const std::string &value, convert_options &options, std::string &error)
{
	// The presets are an array shared by the search and the message, so this does the work of
	// parse_choice, which takes an initializer list. Comparing value with p goes by characters;
	// two pointers compared directly would not.
	if (std::find_if(std::begin(presets), std::end(presets), [&](const char *p) { return value == p; }) ==
	    std::end(presets)) {
		std::string all;
		for (const char *p : presets)
			all += std::string(all.empty() ? "" : ", ") + p;
		error = name + ": \"" + value + "\" is not one of " + all;
		return false;
	}
	options.encode.preset = value;
	return check_encode_options(options.encode, false, error);
}

// Reads a whole number in base 10. Nothing is stored unless the whole text parsed and lies in
// range.
bool parse_crf(const std::string &name, const std::string &value, convert_options &options, std::string &error)
{
	char *end = nullptr;
	errno = 0;
	const long v = strtol(value.c_str(), &end, 10);
	// The bound here is the wider one, av1's. The lower one of the other codecs is left to
	// check_encode_options, which sees the codec. Testing the range on the long also makes the
	// conversion to int below lossless.
	if (value.empty() || *end || errno || v < 0 || v > largest_crf_av1) {
		error = name + ": \"" + value + "\" is not a whole number from 0 to " +
			std::to_string(largest_crf_x26x) + " (to " + std::to_string(largest_crf_av1) + " for av1)";
		return false;
	}
	options.encode.crf = int(v);
	return check_encode_options(options.encode, true, error);
}

bool parse_bitrate(const std::string &name, const std::string &value, convert_options &options, std::string &error)
{
	char *end = nullptr;
	errno = 0;
	const double v = strtod(value.c_str(), &end);
	// The suffix is the character where strtod stopped, and lower-case m means mega too. "40M"
	// gives 40 and 1e6, hence 40000000; "8000k" gives 8000 and 1e3, hence 8000000; no suffix
	// leaves the number as it is.
	const double unit = *end == 'k' || *end == 'K' ? 1e3 : *end == 'M' || *end == 'm' ? 1e6 : 1;
	// Steps over the suffix so that *end is the terminator for a good value. In "40Mb" the "b"
	// remains and the value is refused.
	if (unit != 1)
		end++;
	// The limits apply after scaling: 10k is 10000 and just passes, 9999 does not. They also
	// refuse a lone "k", for which strtod reads nothing and yields 0.
	if (value.empty() || *end || errno || !std::isfinite(v) || v * unit < 1e4 || v * unit > 1e10) {
		error = name + ": \"" + value + "\" is not a bit rate from 10k to 10000M (such as 40M or 8000k)";
		return false;
	}
	// The top of the range, 10000M, is 1e10 and does not fit in 32 bits, hence the 64-bit type.
	options.encode.bitrate = int64_t(v * unit);
	return check_encode_options(options.encode, false, error);
}

bool parse_audio(const std::string &name, const std::string &value, convert_options &out, std::string &error)
{
	return parse_choice(name, value, {"copy", "encode", "none"}, out.audio, error);
}

/* A time in seconds (12.5) or as [HH:]MM:SS[.fraction] (01:02:03.250), to the microsecond (finer
 * digits are dropped: both ranges that meet at a time read it alike). */
bool parse_time(const std::string &name, const std::string &value, int64_t &us, std::string &error)
{
	// One empty field to begin with, so a value without a colon is a single field, and an empty
	// value is a single empty field, which the digit test below refuses.
	std::vector<std::string> fields(1);
	for (const char c : value) {
		if (c == ':')
			fields.emplace_back();
		else
			fields.back() += c;
	}
	// With more than three fields the loop does not run at all and the value is refused.
	bool ok = fields.size() <= 3;
	int64_t seconds = 0, micro = 0;
	for (size_t i = 0; ok && i < fields.size(); i++) {
		const std::string &f = fields[i];
		// A decimal point is looked for in the last field only. In an earlier one it stays part of
		// whole, where digits() refuses it, so "1.5:00" is not a time.
		const size_t point = i + 1 == fields.size() ? f.find('.') : std::string::npos;
		const std::string whole = f.substr(0, point);
		const std::string fraction = point == std::string::npos ? "" : f.substr(point + 1);
		const auto digits = [](const std::string &d) {
			return std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
		};
		// One side of the point may be missing, so "5." and ".5" pass and "." does not. Nine
		// digits at most keep stoll from throwing and the total within 64 bits: 999999999 hours
		// are about 3.6e18 microseconds, and int64_t holds about 9.2e18.
		ok = digits(whole) && digits(fraction) && (!whole.empty() || !fraction.empty()) && whole.size() <= 9;
		// stoll throws on an empty string, so the whole part of ".5" is taken as 0 without calling
		// it.
		const int64_t n = ok && !whole.empty() ? std::stoll(whole) : 0;
		// The leading field may be 60 or more, the later ones may not: "90:00" is 5400 seconds,
		// "1:75" is refused.
		ok = ok && (i == 0 || n < 60);
		// Each further field multiplies what came before by 60. For 01:02:03 the sum goes 1, 62,
		// 3723.
		seconds = seconds * 60 + n;
		// Takes exactly six digits, with zeros for missing ones: "25" becomes 250000, and a
		// seventh digit is not looked at. Earlier fields have no fraction and leave micro at 0.
		for (size_t d = 0; ok && d < 6; d++)
			micro = micro * 10 + (d < fraction.size() ? fraction[d] - '0' : 0);
	}
	if (!ok) {
		error = name + ": \"" + value + "\" is not a time (seconds, such as 12.5, or HH:MM:SS.mmm)";
		return false;
	}
	// 01:02:03.250 gives 3723 * 1000000 + 250000 = 3723250000. The caller's us is written on
	// success only.
	us = seconds * 1000000 + micro;
	return true;
}

// Serves both --from and --to and tells them apart by name, which works because apply_option
// passes the row's own name. --from 0 is stored as INT64_MIN and --from 12.5 as 12500000.
bool parse_range_end(const std::string &name, const std::string &value, convert_options &out, std::string &error)
{
	int64_t us = 0;
	if (!parse_time(name, value, us, error))
		return false;
	/* A range from the start takes the packets before the first frame too. */
	if (name == "--to")
		out.range.to = us;
	else
		out.range.from = us > 0 ? us : INT64_MIN;
	return true;
}

bool parse_jobs(const std::string &, const std::string &value, convert_options &out, std::string &error)
{
	char *end = nullptr;
	errno = 0;
	const long n = strtol(value.c_str(), &end, 10);
	// The upper bound is checked on the long, before the conversion to int, so a huge number
	// cannot wrap into a small valid one.
	if (value.empty() || *end || errno || n < 1 || n > max_jobs) {
		error = "--jobs: \"" + value + "\" is not a whole number from 1 to " + std::to_string(max_jobs);
		return false;
	}
	out.jobs = int(n);
	return true;
}

/* The strength of the stabilisation: the smoothing's standard deviation in seconds. */
constexpr double min_stabilize_seconds = 0.05, max_stabilize_seconds = 30, default_stabilize_seconds = 1.0;

// Either a strength in seconds or the word "metadata", which takes the default strength. A
// strength of 0 means the option was not given, as the caller's checks read it, so the lowest
// accepted value must stay above 0.
bool parse_stabilize(const std::string &, const std::string &value, convert_options &out, std::string &error)
{
	out.stabilize_metadata = value == "metadata";
	if (out.stabilize_metadata) {
		out.stabilize = default_stabilize_seconds;
		return true;
	}
	char *end = nullptr;
	errno = 0;
	const double v = strtod(value.c_str(), &end);
	// isfinite is needed for "nan", which strtod accepts and which compares false with both
	// limits.
	if (value.empty() || *end || errno || !std::isfinite(v) || v < min_stabilize_seconds ||
	    v > max_stabilize_seconds) {
		char range[64];
		// The limits are printed from the constants, as "0.05 to 30", so the message follows a
		// change to them.
		snprintf(range, sizeof(range), "%g to %g", min_stabilize_seconds, max_stabilize_seconds);
		error = "--stabilize: \"" + value + "\" is not a number of seconds from " + range +
			", nor \"metadata\"";
		return false;
	}
	out.stabilize = v;
	return true;
}

bool parse_motion(const std::string &name, const std::string &value, convert_options &out, std::string &error)
{
	return parse_choice(name, value, {"auto", "picture", "camm"}, out.motion, error);
}

// Starts or extends the list of segments. Once the list is not empty, set_input appends plain
// arguments to it too, so "a.mp4 --concat b.mp4 c.mp4" gives a, b, c in that order.
bool parse_concat(const std::string &name, const std::string &value, convert_options &out, std::string &error)
{
	if (value.empty()) {
		error = name + " needs a non-empty value";
		return false;
	}
	/* An input given before --concat is the first segment. */
	if (out.concat.empty() && !out.input.empty())
		out.concat.push_back(out.input);
	out.concat.push_back(value);
	// The input was moved into the list above. Clearing it keeps it from being added again by a
	// second --concat and from counting as an ordinary input.
	out.input.clear();
	return true;
}

/* A frame rate: a whole number, a decimal (29.97) or a fraction (30000/1001). */
bool parse_fps(const std::string &, const std::string &value, convert_options &out, std::string &error)
{
	// A numerator of 0 stands for a failed parse: the branches below leave or set it so, and the
	// shared test after them writes the one error message.
	long num = 0, den = 1;
	char *end = nullptr;
	errno = 0;
	if (const size_t slash = value.find('/'); slash != std::string::npos) {
		num = strtol(value.c_str(), &end, 10);
		// The numerator must end exactly at the slash, so "30x/1" fails here. An empty numerator,
		// as in "/1001", passes this test but reads as 0 and is refused below.
		const bool first = end == value.c_str() + slash;
		den = first ? strtol(value.c_str() + slash + 1, &end, 10) : 0;
		// In "30/" the second parse reads nothing and stops on the terminator, so *end does not
		// show the missing denominator and the length has to.
		if (!first || *end || value.size() == slash + 1)
			num = 0;
	} else {
		const double v = strtod(value.c_str(), &end);
		// Bounding v before the multiplication keeps the rounded numerator at 1000000 or less.
		if (!*end && std::isfinite(v) && v > 0 && v <= 1000) {
			den = 1000;
			// Decimals are kept to thousandths: 29.97 becomes 29970/1000 and reduces to 2997/100
			// below, which is not the same rate as 30000/1001. A value that rounds to 0, such as
			// 0.0001, is refused by the next test.
			num = std::lround(v * den);
		}
	}
	// The range is tested on the quotient, so it holds for fractions as well as decimals. The
	// tests for num and den come before the division and keep it from dividing by zero.
	if (value.empty() || errno || num <= 0 || den <= 0 || double(num) / double(den) > 1000 ||
	    double(num) / double(den) < 0.01) {
		error = "--fps: \"" + value +
			"\" is not a frame rate from 0.01 to 1000 (such as 30, 29.97 or 30000/1001)";
		return false;
	}
	// Reduces the rate to lowest terms: 30 arrives as 30000/1000, the divisor is 1000 and 30/1 is
	// stored. Both numbers are positive here, so the divisor is at least 1.
	const long g = std::gcd(num, den);
	out.fps_num = int(num / g);
	out.fps_den = int(den / g);
	return true;
}

} // namespace

namespace {

// A step with a null setting is a file; one with a setting is a single value. Both go into the
// same list, and its order is what lets an option after --settings override the file.
bool add_settings_file(const std::string &name, const std::string &value, convert_options &out, std::string &error)
{
	if (value.empty()) {
		error = name + " needs a non-empty value";
		return false;
	}
	out.steps.push_back({value, nullptr, ""});
	return true;
}

// The defaults come from the constants, but the ranges and the bit rates are plain text and have
// to be edited by hand when those change.
std::string crf_help()
{
	return "constant quality, 0 to 51, for av1 0 to 63 (default " + std::to_string(default_crf_h264) +
	       " for h264, " + std::to_string(default_crf_hevc) + " for hevc, " + std::to_string(default_crf_av1) +
	       " for av1: 4K VR180 at about 30 to 60 Mbit/s)";
}

/* The converter's own options, in the order --help lists them. */
/* Each row names only the fields it sets; the others keep their defaults. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
std::vector<option_def> own_options()
{
	// Masks of the kinds of run that accept an option. option_outside tests an option's mask
	// against the mode of the current run, so a row with too narrow a mask is refused there even
	// though it parsed.
	constexpr unsigned both = mode_render | mode_inject;
	constexpr unsigned lenses = mode_render | mode_lens_inject;
	// A row names exactly one of flag, path and parse, and apply_option relies on that to know
	// what to do with it. A row that is neither a flag nor repeatable may be given once.
	return {
		{.short_name = "-o",
		 .name = "--output",
		 .argument = "PATH",
		 .help = "where to write the PNG file(s) or the video",
		 .modes = both,
		 .path = &convert_options::output},
		{.name = "--settings",
		 .argument = "FILE.json",
		 .help = "filter settings as OBS stores them: a settings object, or a filter\n"
			 "entry with a \"settings\" member (as in a scene collection)",
		 .modes = lenses,
		 .parse = add_settings_file,
		 .repeatable = true},
		{.name = "--export-mesh",
		 .argument = "FILE.obj",
		 .help = "also write the unsquish mesh for the input's size and the settings",
		 .modes = mode_render,
		 .path = &convert_options::export_mesh},
		{.name = "--print-settings",
		 .help = "print the settings the filter would get, as JSON, and exit",
		 .modes = mode_render,
		 .flag = &convert_options::print_settings},
		{.name = "--detect-circles",
		 .help = "find the two lens circles in INPUT (its first frame) and print\n"
			 "them as JSON for --settings, with a summary on stderr; no -o",
		 .modes = mode_render,
		 .flag = &convert_options::detect_circles},
		{.name = "--align-eyes",
		 .help = "measure the vertical disparity between the lenses of INPUT (a few\n"
			 "frames of a video) with the circle settings given, and print the\n"
			 "six orientation settings that remove it as JSON for --settings,\n"
			 "with the disparity before and after on stderr; no -o",
		 .modes = mode_render,
		 .flag = &convert_options::align_eyes},
		{.name = "--inject-metadata",
		 .help = "add the VR180 metadata to a video file without re-encoding it",
		 .modes = both,
		 .flag = &convert_options::inject_metadata},
		{.name = "--keep-fisheye",
		 .help = "for video: keep the input's dual-fisheye frames as they are (not\n"
			 "resampled) and tag them with a mesh per lens, made from the lens\n"
			 "settings, that tells players where each pixel looks; with\n"
			 "--inject-metadata the video is copied, not re-encoded (the\n"
			 "plug-in and an X display are needed then)",
		 .modes = both | mode_lens_inject,
		 .flag = &convert_options::keep_fisheye},
		{.name = "--in-place",
		 .help = "with --inject-metadata: replace INPUT instead of writing -o OUTPUT",
		 .modes = mode_inject,
		 .flag = &convert_options::in_place},
		{.name = "--force",
		 .help = "replace outputs that are read-only; with --inject-metadata also\n"
			 "write over spherical metadata the input carries already",
		 .modes = both,
		 .flag = &convert_options::force},
		{.name = "--strict",
		 .help = "fail when a numbered sequence has gaps (else a warning)",
		 .modes = mode_render,
		 .flag = &convert_options::strict},
		{.name = "--allow-damaged",
		 .help = "convert pictures the decoder reports damaged (truncated, corrupt),\n"
			 "and the frames a truncated video holds (with --inject-metadata\n"
			 "the packets it holds), with a warning, instead of failing",
		 .modes = both,
		 .flag = &convert_options::allow_damaged},
		{.name = "--audio",
		 .argument = "copy|encode|none",
		 .help = "for video: audio the output container cannot hold (PCM, FLAC or\n"
			 "Vorbis in MP4) is encoded to AAC at 128 kbit/s a channel (encode,\n"
			 "the default), refused (copy: only copied as it is) or, with all\n"
			 "other audio, left out (none); what the container holds is always\n"
			 "copied",
		 .modes = both,
		 .parse = parse_audio},
		{.name = "--plugin",
		 .argument = "PATH",
		 .help = "lensfold module file (default: the one built with this program, or, installed, the\n"
			 "one its prefix holds, else the per-user plug-in of OBS Studio)",
		 .modes = lenses,
		 .path = &convert_options::plugin},
		{.name = "--data",
		 .argument = "DIR",
		 .help = "its data directory, holding fisheye.effect (default: found beside the module,\n"
			 "where OBS Studio's layouts put it)",
		 .modes = lenses,
		 .path = &convert_options::data},
		{.name = "--codec",
		 .argument = "h264|hevc|av1",
		 .help = "video codec (libx264, libx265 or SVT-AV1's libsvtav1; default h264). H.264\n"
			 "takes frames up to 4096 pixels on a side, HEVC and AV1 up to 8192; 10-bit\n"
			 "input stays 10-bit in HEVC (Main10) and AV1, H.264 reduces it to 8 bits.\n"
			 "AV1 also goes into WebM (.webm)",
		 .modes = mode_render,
		 .parse = parse_codec},
		{.name = "--crf", .argument = "N", .help = crf_help(), .modes = mode_render, .parse = parse_crf},
		{.name = "--bitrate",
		 .argument = "R",
		 .help = "average bit rate instead of a CRF, e.g. 50M or 8000k (default: none, --crf\n"
			 "sets the quality)",
		 .modes = mode_render,
		 .parse = parse_bitrate},
		{.name = "--preset",
		 .argument = "P",
		 .help = std::string("encoder preset, ultrafast ... placebo (default ") + default_preset +
			 "; for av1 the SVT-AV1 preset of about the same effort: ultrafast 13, medium 8, slow 6, "
			 "placebo 2)",
		 .modes = mode_render,
		 .parse = parse_preset},
		{.name = "--fps",
		 .argument = "N",
		 .help = "the frame rate of a video without timestamps (a raw .h264 or .hevc\n"
			 "stream; default: the rate it declares); refused for any other\n"
			 "video",
		 .modes = mode_render,
		 .parse = parse_fps},
		{.name = "--engine",
		 .argument = "cpu|obs|auto",
		 .help = "what resamples a video's frames: cpu (the filter's mapping applied\n"
			 "to the frames' own YUV planes on every core), obs (the filter\n"
			 "rendered by libobs), auto (default: cpu on a software renderer,\n"
			 "obs on a GPU)",
		 .modes = mode_render,
		 .parse = parse_engine},
		{.name = "--chroma",
		 .argument = "420|keep",
		 .help = "the output's chroma: 420 (default: 4:2:0, what headsets and video\n"
			 "sites decode; 4:2:2 and 4:4:4 input is subsampled, with a notice)\n"
			 "or keep (4:2:2 and 4:4:4 input stays so; both codecs take them)",
		 .modes = mode_render,
		 .parse = parse_chroma},
		{.name = "--from",
		 .argument = "T",
		 .help = "convert the part of a video from time T (seconds, such as 12.5, or\n"
			 "HH:MM:SS.mmm, counted from the file's start): its frames at the\n"
			 "times the whole conversion gives them, decoded from the key frame\n"
			 "before, and the audio packets of that time (default: from the start)",
		 .modes = mode_render,
		 .parse = parse_range_end},
		{.name = "--to",
		 .argument = "T",
		 .help = "... up to, not including, time T. Ranges that meet (--to 60, then\n"
			 "--from 60) hold every frame once (default: to the end)",
		 .modes = mode_render,
		 .parse = parse_range_end},
		{.name = "--concat",
		 .argument = "LIST",
		 .help = "join such segments into -o OUTPUT without re-encoding: LIST is a\n"
			 "text file of their paths, one a line (relative to its directory;\n"
			 "- reads them from stdin), or the first segment, the others after it.\n"
			 "Segments that differ in codec settings, size or streams, or whose\n"
			 "times overlap or leave a gap, are refused (status 3). Needs no\n"
			 "X display",
		 .modes = mode_render,
		 .parse = parse_concat,
		 .repeatable = true},
		{.name = "--jobs",
		 .argument = "N",
		 .help = "convert a video in N segments at once, each in a process of its own,\n"
			 "and join them (1 to " +
			 std::to_string(max_jobs) + "; default 1: one process; no progress line)",
		 .modes = mode_render,
		 .parse = parse_jobs},
		{.name = "--stabilize",
		 .argument = "S|metadata",
		 .help = "steady a hand-held dual-fisheye video: the camera's turn measured\n"
			 "in a first pass (see --motion), smoothed over S seconds (0.05 to\n"
			 "30; 1.0 keeps a pan, removes shake) and taken out of both eyes alike.\n"
			 "The view turns at most by the lenses' field beyond 180 degrees (5\n"
			 "degrees for 190-degree lenses); on either engine. metadata: the\n"
			 "pixels left as they are, the path (1.0 s) written into an MP4 as a\n"
			 "camm track for players that stabilise as they play (default: off)",
		 .modes = mode_render,
		 .parse = parse_stabilize},
		{.name = "--horizon-lock",
		 .help = "with --stabilize: keep the view level with the first frame's\n"
			 "horizon, following only the camera's turns about the vertical",
		 .modes = mode_render,
		 .flag = &convert_options::horizon_lock},
		{.name = "--motion",
		 .argument = "auto|picture|camm",
		 .help = "with --stabilize: where the camera's turn comes from: the pictures,\n"
			 "or the input's camm track (orientations, or gyroscope rates\n"
			 "integrated), its times checked against the pictures'; auto (the\n"
			 "default) takes camm where the input has it",
		 .modes = mode_render,
		 .parse = parse_motion},
		{.name = "--motion-file",
		 .argument = "FILE",
		 .help = "with --stabilize: write each frame's time, measured orientation,\n"
			 "smooth path and correction (quaternions w x y z) to FILE",
		 .modes = mode_render,
		 .path = &convert_options::motion_file},
		{.short_name = "-q",
		 .name = "--quiet",
		 .help = "no progress line (on a terminal) or progress lines (in a log)",
		 .modes = both,
		 .flag = &convert_options::quiet},
		{.short_name = "-v",
		 .name = "--verbose",
		 .help = "show all of libobs's log, not only warnings and errors",
		 .modes = both,
		 .flag = &convert_options::verbose},
		{.short_name = "-h",
		 .name = "--help",
		 .help = "this text",
		 .modes = both,
		 .flag = &convert_options::help},
	};
}
#pragma GCC diagnostic pop

/* A switch: on when named alone. */
bool is_switch(const option_def &o)
{
	// Differs from a flag: a flag takes no value at all, while a switch is a setting that can also
	// be turned off with =false. The converter's own rows have no setting and are not switches.
	return o.setting && o.setting->kind == setting_kind::toggle;
}

// The placeholder shown after the name in the help. A toggle has none, since it is normally named
// alone, and usage_options then prints the name only.
std::string setting_argument(const setting_row &s)
{
	if (s.kind == setting_kind::list)
		return "VALUE";
	if (s.kind == setting_kind::toggle)
		return "";
	return is_integer(s) ? "N" : "X";
}

} // namespace

// For a list the default is found through effective_item, so the help names the item that an unset
// value really falls back to.
std::string setting_default_text(const setting_row &s)
{
	if (s.kind == setting_kind::list)
		return effective_item(s, "");
	if (s.kind == setting_kind::toggle)
		return "false";
	return format_number(s.initial.number);
}

// The item that a stored value stands for. The caller's check of the eye height uses it too, so a
// missing or unknown output size is judged by what it falls back to rather than by its raw text.
std::string effective_item(const setting_row &s, const char *value)
{
	if (setting_item_index(s, value) >= 0)
		return value;
	/* What the filter takes a value outside the list for (layout_of and the levels alike): the
	 * declared default, else the first item. */
	if (s.initial.text && setting_item_index(s, s.initial.text) >= 0)
		return s.initial.text;
	// front() on an empty list is undefined, so a row without items yields an empty string.
	return s.items.empty() ? "" : s.items.front().value;
}

namespace {

// Builds the help from the settings row, so the range, the items and the default need no second
// copy in the option table.
std::string setting_help(const setting_row &s)
{
	std::string text = s.help;
	const std::string filter_default = setting_default_text(s);
	std::string default_text = "default " + filter_default;
	// Where the converter sets its own default for a setting, the text shows both: the converter's
	// and, after it, the filter's.
	for (const default_override &d : converter_defaults) {
		if (d.id == s.id)
			default_text = std::string("default ") + d.value + " here, the filter's " + filter_default;
	}
	if (s.kind == setting_kind::list)
		text += " (" + join(s.items, "|", "") + "; " + default_text + ")";
	else if (s.kind == setting_kind::toggle)
		text += " (a switch, off by default; " + option_name(s) + "=false turns it off again)";
	else
		text += " (" + range_text(s) + "; " + default_text + ")";
	return text;
}

/* A filter setting as an option: its value checked against the settings table, then applied in
 * command-line order. Only the eye layout applies to --inject-metadata, unless the lenses make
 * its meshes (--keep-fisheye). */
option_def setting_option(const setting_row &s)
{
	option_def o;
	// Keeps the address of the row, not a copy. The steps carry this pointer on, and the eye
	// height check finds its option by comparing addresses, so s must be the settings table's own
	// row and must outlive the options.
	o.setting = &s;
	o.name = option_name(s);
	o.argument = setting_argument(s);
	o.help = setting_help(s);
	o.modes = mode_render | mode_lens_inject | (s.id == setting_id::sformat ? mode_inject : 0u);
	// A setting may be given several times. Each use becomes a step of its own, applied in order,
	// so the last one decides.
	o.repeatable = true;
	return o;
}

// The converter's own options must come before the settings: usage_options prints the heading of
// the settings section at the first row that has one and expects only settings after it.
std::vector<option_def> build_option_table()
{
	std::vector<option_def> table = own_options();
	table.reserve(table.size() + std::size(settings_table));
	// The row is taken by reference because setting_option stores its address; a copy would leave
	// the option pointing at a loop variable that is gone.
	for (const setting_row &s : settings_table) {
		if (is_value_setting(s.kind))
			table.push_back(setting_option(s));
	}
	return table;
}

// Matches whole names only, long or short, and returns null when there is none. An abbreviation is
// not accepted; it merely gets a suggestion from nearest_option. The pointer leads into the static
// table, so two uses of an option give the same pointer and can be compared by it.
const option_def *find_option(const std::string &name)
{
	for (const option_def &o : option_table()) {
		if (name == o.name || (o.short_name && name == o.short_name))
			return &o;
	}
	return nullptr;
}

/* Edits (insertions, deletions, substitutions) from a to b. */
size_t edit_distance(const std::string &a, const std::string &b)
{
	// One row of the usual distance table, overwritten for each character of a. After step i,
	// row[j] is the distance from the first i characters of a to the first j of b. At the start i
	// is 0 and the distance is j insertions.
	std::vector<size_t> row(b.size() + 1);
	std::iota(row.begin(), row.end(), size_t(0));
	for (size_t i = 1; i <= a.size(); i++) {
		// The value up and to the left in the full table. The next line overwrites row[0], so it
		// has to be saved first.
		size_t diagonal = row[0];
		row[0] = i;
		for (size_t j = 1; j <= b.size(); j++) {
			const size_t up = row[j];
			// Takes the cheapest of a deletion (row[j], still from the previous step), an
			// insertion (row[j - 1], already from this one) and a substitution, free when the
			// characters match. From "ab" to "b", row[1] is 1 after the "a" and stays 1 after the
			// "b", which matches: one deletion.
			row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
			diagonal = up;
		}
	}
	return row[b.size()];
}

/* The option a mistyped name most likely meant: the only one it begins, or the closest within
 * a third of its length; "" when none is near. */
std::string nearest_option(const std::string &name)
{
	std::string best;
	// One more than the largest distance accepted, because the comparison below is strict. A name
	// of 7 characters allows max(2, 2) = 2 edits, one of 12 allows 4.
	size_t best_distance = std::max<size_t>(2, name.size() / 3) + 1;
	std::vector<std::string> extended;
	for (const option_def &o : option_table()) {
		// Names of three characters or fewer, such as "--" or "--c", would begin too many options
		// to be a useful hint.
		if (name.size() > 3 && o.name.rfind(name, 0) == 0)
			extended.push_back(o.name);
		// With equal distances the option earlier in the table is kept.
		if (const size_t d = edit_distance(name, o.name); d < best_distance) {
			best_distance = d;
			best = o.name;
		}
	}
	// A single option that begins with the name wins over the closest by edits: "--horizon" is 5
	// edits from "--horizon-lock", beyond its limit of 3, yet plainly means it. If several begin
	// so, the edit distance decides, and the result may be empty.
	return extended.size() == 1 ? extended.front() : best;
}

// Takes an argument that is not an option: the input, or a further segment once --concat has been
// seen.
bool set_input(const std::string &arg, convert_options &out, std::string &error)
{
	/* After --concat, the segments that follow the first. */
	if (!out.concat.empty()) {
		out.concat.push_back(arg);
		return true;
	}
	if (!out.input.empty()) {
		error = "only one input may be given (\"" + out.input + "\" and \"" + arg + "\")";
		return false;
	}
	out.input = arg;
	// An empty name marks the entry as the input among the recorded arguments; options are
	// recorded with their long name.
	out.arguments.push_back({"", arg, false});
	return true;
}

/* Applies one option with its value (has_value false for a flag). */
bool apply_option(const option_def &o, const std::string &name, const std::string &value, bool has_value,
		  convert_options &out, std::string &error)
{
	// The row's kind decides what happens, and the order matters little except that parse comes
	// last: it is called without a test, so a row with no flag, setting or path must have a
	// parser.
	if (o.flag) {
		// Refuses "--force=false", which would otherwise turn the flag on.
		if (has_value) {
			error = name + " takes no value";
			return false;
		}
		out.*(o.flag) = true;
		return true;
	}
	if (o.setting) {
		if (!check_value(*o.setting, value, error))
			return false;
		// The value is checked but not applied yet. The steps are turned into settings later,
		// together with the settings files, in the order they were given.
		out.steps.push_back({"", o.setting, value});
		return true;
	}
	if (o.path) {
		if (value.empty()) {
			error = name + " needs a non-empty value";
			return false;
		}
		out.*(o.path) = value;
		return true;
	}
	// Passes the row's name, not the one typed. parse_range_end depends on it to recognise "--to",
	// and the parsers' messages show the long name.
	return o.parse(o.name, value, out, error);
}

} // namespace

const std::vector<option_def> &option_table()
{
	// Built on the first call and unchanged afterwards, so pointers to its rows stay valid to the
	// end of the program. The parser keeps such pointers in given and taken.
	static const std::vector<option_def> table = build_option_table();
	return table;
}

// Returns exit_ok, or exit_usage with error set. It stops at the first problem, and out then holds
// whatever was applied before it. Checks that need the whole command line, such as a missing
// output, are left to the caller.
int parse_arguments(int argc, char **argv, convert_options &out, std::string &error)
{
	/* The value each single-valued option was first given, to refuse a second one. */
	std::vector<std::pair<const option_def *, std::string>> taken;
	for (int i = 1; i < argc; i++) {
		const std::string arg = argv[i];
		// After "--" the remaining arguments are inputs, so a file whose name begins with a hyphen
		// can be given.
		if (arg == "--") {
			for (i++; i < argc; i++) {
				if (!set_input(argv[i], out, error))
					return exit_usage;
			}
			break;
		}
		// A lone "-" and an empty argument are too short to be options and are taken as inputs.
		if (arg.size() < 2 || arg[0] != '-') {
			if (!set_input(arg, out, error))
				return exit_usage;
			continue;
		}

		std::string name = arg, value;
		bool has_value = false;
		// Only long options take "=value"; "-o=x" is looked up whole and is unknown. The split is
		// at the first "=", so the value may contain more of them.
		if (const size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
			name = arg.substr(0, eq);
			value = arg.substr(eq + 1);
			has_value = true;
		}
		const option_def *o = find_option(name);
		if (!o) {
			const std::string near = nearest_option(name);
			error = "unknown option " + name + (near.empty() ? "" : " (did you mean " + near + "?)") +
				" (see --help)";
			return exit_usage;
		}
		if (is_switch(*o) && !has_value) {
			/* Named alone it is on; a true or false after it, as earlier versions took, is its
			 * value. */
			const bool word = i + 1 < argc &&
					  (!strcmp(argv[i + 1], "true") || !strcmp(argv[i + 1], "false"));
			value = word ? argv[++i] : "true";
			has_value = true;
		}
		// A switch has its value by now, so this concerns the options that need one. The next
		// argument is taken whatever it looks like, which is what lets a negative number such as
		// -5 follow its option, but also makes "-o --force" write to a file named "--force".
		if (!o->flag && !has_value) {
			if (i + 1 >= argc) {
				error = name + " needs a value";
				return exit_usage;
			}
			value = argv[++i];
		}
		// Flags are left out because setting one twice changes nothing. For the rest, a second
		// value is refused rather than silently replacing the first, and the message shows both.
		if (!o->flag && !o->repeatable) {
			for (const auto &[given, first] : taken) {
				if (given == o) {
					error = "only one " + name + " may be given (\"" + first + "\" and \"" + value +
						"\")";
					return exit_usage;
				}
			}
			taken.emplace_back(o, value);
		}
		// Holds each option once, in the order of first use. The checks that follow report the
		// first unsuitable one.
		if (std::find(out.given.begin(), out.given.end(), o) == out.given.end())
			out.given.push_back(o);
		if (!apply_option(*o, name, value, has_value, out, error))
			return exit_usage;
		// Recorded after the option was accepted, under its long name even if "-o" was typed. The
		// last member tells a flag, which has no value, from an option whose value must go with
		// it.
		out.arguments.push_back({o->name, value, o->flag != nullptr});
	}
	return exit_ok;
}

// The name of the first given option that does not apply to this mode, or an empty string when all
// do. In a rendering run --in-place is returned, since its mask holds the inject mode only.
std::string option_outside(const convert_options &opts, option_mode mode)
{
	for (const option_def *o : opts.given) {
		if (!(o->modes & mode))
			return o->name;
	}
	return "";
}

namespace {

std::string usage_intro(const std::string &p)
{
	return "Usage: " + p +
	       " [OPTIONS] INPUT -o OUTPUT\n"
	       "\n"
	       "Converts dual-fisheye, 180-degree ERP or 2D pictures into VR180 eyes with the lensfold OBS\n"
	       "filter, run in a headless libobs (the same plug-in file OBS Studio loads). Needs an X display.\n"
	       "\n"
	       "INPUT is a picture (PNG, JPEG, or anything else libobs decodes), a numbered sequence given as a\n"
	       "printf pattern (frames/%04d.png), or a directory of pictures (taken in name order).\n"
	       "OUTPUT is a .png file for one picture; for a sequence a directory (each frame keeps its name,\n"
	       "with .png) or a pattern (out/%04d.png, numbered like the input, or 1, 2, ... for a directory).\n"
	       "\n"
	       "A video input (MP4, MOV, MKV; H.264, HEVC 8 or 10 bits, ProRes, anything FFmpeg decodes)\n"
	       "converts to a video OUTPUT ending in .mp4, .mkv or .webm, frame for frame with the input's\n"
	       "timestamps, its audio copied unchanged and the VR180 metadata (stereo left-right or mono,\n"
	       "equirectangular 180 degrees; none for --vformat 2D) that players and video sites read; at a\n"
	       "detail level above 1 or with --keep-fisheye, a mesh projection instead, which a player must\n"
	       "read to show it (see docs/converter.md).\n"
	       "\n"
	       "With --inject-metadata, INPUT is an MP4 or MKV video that is copied without re-encoding\n"
	       "(every stream packet for packet, with its tags, dispositions and chapters) to OUTPUT (.mp4,\n"
	       ".mkv or .webm) or, with --in-place, over itself once the copy is complete and read back; its\n"
	       "video stream gets the VR180 metadata (--sformat stereo, the default, or mono). Needs no X\n"
	       "display and no plug-in, but for the meshes of --keep-fisheye or of --detail with square eyes\n"
	       "of an --eye-height.\n"
	       "\n"
	       "Options:\n";
}

/* Lines of at most width columns, broken between words; each '\n' in text a break of its own. */
std::vector<std::string> wrap(const std::string &text, size_t width)
{
	// Begins with one empty line, so an empty text still yields a line and an option without help
	// would still be printed.
	std::vector<std::string> lines(1);
	size_t from = 0;
	// The comparison includes the end of the text: after a final newline, or for an empty text,
	// one last empty word is handled before from passes the end.
	while (from <= text.size()) {
		const size_t end = std::min(text.find_first_of(" \n", from), text.size());
		const std::string word = text.substr(from, end - from);
		// The 1 is the space before the word. At width 10, "one two" has 7 columns and "three"
		// would make 13, so it starts a new line. A word wider than the width is not cut and
		// stands on a line by itself.
		if (!lines.back().empty() && lines.back().size() + 1 + word.size() > width)
			lines.emplace_back();
		lines.back() += (lines.back().empty() ? "" : " ") + word;
		if (end < text.size() && text[end] == '\n')
			lines.emplace_back();
		from = end + 1;
	}
	return lines;
}

/* The table's rows: the name and argument, then the help in a column, wrapped to fit the
 * screen; a name too long for the column stands on a line of its own. */
std::string usage_options()
{
	std::string text;
	bool filter_section = false;
	for (const option_def &o : option_table()) {
		if (o.setting && !filter_section) {
			text += "\n"
				"Filter settings (each named after its settings key; unset ones take the filter's defaults;\n"
				"applied in order, so options after --settings override the file):\n";
			filter_section = true;
		}
		std::string left = "  " + std::string(o.short_name ? std::string(o.short_name) + ", " : "") + o.name;
		if (!o.argument.empty())
			left += " " + o.argument;
		// Requires at least two blanks between the name and its help. A longer name is printed
		// alone, and left is emptied so that the help starts in its column on the next line.
		if (left.size() + 2 > help_column) {
			text += left + "\n";
			left.clear();
		}
		left.resize(help_column, ' ');
		std::string help = o.help;
		// The help strings carry line breaks of their own, which wrap() would keep. As spaces they
		// let the text be filled to the real width of the column.
		std::replace(help.begin(), help.end(), '\n', ' ');
		for (const std::string &line : wrap(help, help_width - help_column)) {
			text += left + line + "\n";
			// From the second line on, the name's place is blank, so the help stays aligned in its
			// column.
			left.assign(help_column, ' ');
		}
	}
	return text;
}

// The exit statuses and the pattern of the temporary names are plain text here. Nothing ties them
// to the constants and the code that use them, so a change there needs one here.
std::string usage_examples(const std::string &p)
{
	return "\n"
	       "Examples:\n"
	       "  " +
	       p +
	       " sample-dual-fisheye.png -o sample-vr180.png\n"
	       "  " +
	       p +
	       " --detail 4 photo.jpg -o photo-vr180.png --export-mesh unsquish.obj\n"
	       "  " +
	       p +
	       " --vformat erp --sformat mono erp-frame.png -o left-eye.png\n"
	       "  " +
	       p +
	       " frames/%04d.png -o out/%04d.png\n"
	       "  " +
	       p +
	       " --settings lensfold-filter.json frames/ -o out/\n"
	       "  " +
	       p +
	       " --lenses-swapped --detect-circles clip.mp4 > circles.json\n"
	       "  " +
	       p +
	       " --settings circles.json --align-eyes clip.mp4 > eyes.json\n"
	       "  " +
	       p +
	       " --settings circles.json --settings eyes.json --output-size square \\\n"
	       "      --eye-height 2880 --codec hevc clip.mp4 -o clip-vr180.mp4   # for upload\n"
	       "  " +
	       p +
	       " --codec hevc --crf 20 --preset slow clip-8k.mov -o clip-vr180.mkv\n"
	       "  " +
	       p +
	       " --detect-circles camera-frame.jpg > circles.json\n"
	       "  " +
	       p +
	       " --inject-metadata --sformat mono recording.mkv -o recording-vr180.mkv\n"
	       "  " +
	       p +
	       " --inject-metadata --in-place recording.mp4\n"
	       "  " +
	       p +
	       " --jobs 4 clip.mp4 -o clip-vr180.mp4\n"
	       "  " +
	       p +
	       " --from 0 --to 60 clip.mp4 -o part1.mp4; ... --from 60 clip.mp4 -o part2.mp4\n"
	       "  " +
	       p +
	       " --concat part1.mp4 part2.mp4 -o clip-vr180.mp4\n"
	       "Without a display, run under Xvfb, e.g. scripts/with-display " +
	       p +
	       " ...\n"
	       "\n"
	       "Exit status: 0 done, 1 rendering failed, 2 bad command line or settings, 3 bad input, 4 output\n"
	       "not writable, 5 no X display (or it went away), plug-in or effect not found, 128 + the signal\n"
	       "for SIGHUP 129, SIGINT (Ctrl-C) 130, SIGQUIT 131, SIGPIPE 141, SIGTERM 143. A frame size the\n"
	       "codec cannot encode is refused (status 2) before any work.\n"
	       "--inject-metadata on a video that carries spherical metadata already writes nothing\n"
	       "(status 3). A truncated video is refused (status 3) unless --allow-damaged; a stream the output\n"
	       "container cannot take as asked (ProRes video or --audio copy of PCM in MP4) is refused\n"
	       "(status 2), naming the container that takes it.\n"
	       "Outputs are written under a temporary name (.NAME.lensfold-PID-XXXXXX) and renamed when\n"
	       "complete: an interrupted run leaves whole files only; the next run removes what a killed one\n"
	       "left.\n";
}

} // namespace

std::string usage_text(const char *program)
{
	return usage_intro(program) + usage_options() + usage_examples(program);
}
