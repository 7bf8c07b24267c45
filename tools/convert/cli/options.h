/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* The converter's command line: what to convert, where to, and the filter settings to use. */

#include "settings-table.h"

#include <cstdint>
#include <string>
#include <vector>

/* The filter's settings table, by which the converter names, checks and documents its options. */
using lensfold::find_setting;
using lensfold::is_stored_setting;
using lensfold::is_value_setting;
using lensfold::setting;
using lensfold::setting_id;
using lensfold::setting_item;
using lensfold::setting_item_index;
using lensfold::setting_key;
using lensfold::setting_kind;
using lensfold::setting_row;
using lensfold::settings_table;

/* Exit statuses, also listed by --help. The converter's functions that can fail return one, with
 * the reason through a std::string &error; a mode, or a step of one, reports the reason itself
 * (report.h) and returns the status for main. */
enum exit_status {
	exit_ok = 0,
	exit_failed = 1,      /* rendering or read-back failed */
	exit_usage = 2,       /* unknown option, bad value, conflicting paths */
	exit_input = 3,       /* input missing, unreadable or not a picture */
	exit_output = 4,      /* output not writable */
	exit_environment = 5, /* no X display, plug-in or its effect not found */
};

/* The filter settings the converter offers as options: every list, number and integer of the
 * filter's settings table (is_value_setting), named after its key: "--left-circle-center-x". */
std::string option_name(const setting_row &s);

/* Where the converter's default differs from the filter's, applied before settings files and
 * options: offline work has the time for the sharpest sampling. */
struct default_override {
	setting_id id;
	const char *value;
};
constexpr default_override converter_defaults[] = {{setting_id::sampling, "sharp"}};

/* The value the filter takes for a setting it is not given, as text: a list's default item, a
 * number's default, "false" for a toggle. */
std::string setting_default_text(const setting_row &s);
/* A list's value as the filter takes it: the value when in the list, else the default item. */
std::string effective_item(const setting_row &s, const char *value);

/* One check of a value for setting s, whether it comes from the command line or a settings
 * file. Each returns "" or what is wrong with the value, e.g. "10000 is outside 90 to 260". */
std::string check_setting_text(const setting_row &s, const std::string &value); /* as typed */
std::string check_setting_number(const setting_row &s, double value, bool integral);
std::string check_setting_string(const setting_row &s, const std::string &value);

/* A step that builds the filter's settings, applied in command-line order after the filter's
 * own defaults: a settings file, or one key. Values are already validated. */
struct settings_step {
	std::string file; /* --settings FILE; empty for a single key */
	const setting_row *setting = nullptr;
	std::string value;
};

/* How a video output is encoded. Unset numbers are -1: the codec's default (see --help). */
struct encode_options {
	std::string codec = "h264"; /* "h264" (libx264), "hevc" (libx265) or "av1" (libsvtav1) */
	int crf = -1;
	std::string preset;   /* empty: the default */
	int64_t bitrate = -1; /* bits per second, instead of a CRF */
	/* What resamples a video's frames: "cpu" (the filter's table in the frames' own YUV planes),
	 * "obs" (the filter rendered by libobs) or "auto" (cpu on a software renderer, obs on a GPU). */
	std::string engine = "auto";
	/* The output's chroma: "420" (4:2:0, what headsets and video sites decode) or "keep" (the
	 * input's 4:2:2 or 4:4:4 kept; 4:2:0 for any other input). */
	std::string chroma = "420";
};

/* The defaults for 4K VR180: quality that survives a video site's re-encode, at a preset that
 * keeps an hour of footage within a working day. */
constexpr int default_crf_h264 = 20;
constexpr int default_crf_hevc = 22;
constexpr int default_crf_av1 = 22; /* the size of HEVC at 22 (bench/av1-against-hevc.py); SVT-AV1 runs to 63 */
constexpr int largest_crf_x26x = 51, largest_crf_av1 = 63;

inline int default_crf(const std::string &codec)
{
	return codec == "hevc" ? default_crf_hevc : codec == "av1" ? default_crf_av1 : default_crf_h264;
}
constexpr const char *default_preset = "medium";

/* A time range of a video input, in microseconds counted as the conversion counts its frames'
 * times (from the file's start): the frames and other streams' packets whose time t satisfies
 * from <= t < to. Unset ends are open, so that ranges [a, b) and [b, c) together hold every frame
 * once. */
struct time_range {
	int64_t from = INT64_MIN;
	int64_t to = INT64_MAX;
};

/* The most child processes --jobs starts. */
constexpr int max_jobs = 32;

struct option_def;

/* An option as given on the command line, or the input (name empty). */
struct given_argument {
	std::string name;  /* the option's long name, as the table has it */
	std::string value; /* its value; empty for a flag */
	bool flag = false;
};

struct convert_options {
	std::string input;
	std::string output;
	std::string export_mesh;
	std::string plugin;
	std::string data;
	std::vector<settings_step> steps;
	encode_options encode;
	bool quiet = false;
	bool verbose = false;
	bool help = false;
	bool print_settings = false;
	bool force = false;                    /* replace read-only outputs */
	bool strict = false;                   /* a gap in a numbered sequence fails the run */
	bool allow_damaged = false;            /* convert pictures the decoder reports damaged, with a warning */
	bool detect_circles = false;           /* print the lens circles found in the input instead */
	bool align_eyes = false;               /* print the lens orientations that align the eyes instead */
	bool inject_metadata = false;          /* copy a video with the VR180 metadata added, nothing rendered */
	bool in_place = false;                 /* the injected copy replaces its input */
	bool keep_fisheye = false;             /* the input's frames kept, tagged with a mesh per lens */
	int fps_num = 0, fps_den = 1;          /* --fps: the frame rate of a video without timestamps; 0: its own */
	std::vector<const option_def *> given; /* each option given, once, in command-line order */
	std::vector<given_argument> arguments; /* each as given, in order: what the parts of --jobs
						* run again, with a range and an output of their own */
	std::string audio = "encode";          /* audio the output container cannot hold: "encode" (AAC),
					       * "copy" (refused), "none" (all audio left out) */

	/* Segments of a video: converted, joined, or both at once. */
	time_range range;                /* --from, --to: the part of a video converted */
	std::vector<std::string> concat; /* --concat: a list file, or the segments themselves */
	int jobs = 1;                    /* --jobs: child processes converting a range each */

	/* Stabilisation: the camera's turn measured in a first pass and smoothed out in the second. */
	double stabilize = 0;            /* --stabilize: the smoothing's strength in seconds; 0: off */
	bool stabilize_metadata = false; /* --stabilize metadata: the path written as a camm track, pixels kept */
	bool horizon_lock = false;       /* the view held level to the first frame's horizon */
	std::string motion = "auto";     /* --motion: where the camera's turn is read: auto, picture, camm */
	std::string motion_file;         /* --motion-file: the measured and smoothed path written here */
};

/* Which of the converter's two kinds of run an option applies to: rendering with the filter
 * (pictures, sequences, videos, and what reads the input for the filter: the circles, the eyes,
 * the settings), or --inject-metadata. */
enum option_mode : unsigned {
	mode_render = 1,
	mode_inject = 2,
	/* --inject-metadata --keep-fisheye: the lens settings make the meshes, with the plug-in. */
	mode_lens_inject = 4,
};

/* Sets what a value option means (name: the option's long name); false with the reason for a
 * value it refuses. */
using value_parser = bool (*)(const std::string &name, const std::string &value, convert_options &out,
			      std::string &error);

/* One option of the command line: the table of them drives parsing, the checks of values and
 * --help. A row sets a flag, a non-empty path, or goes through a parser; a filter setting's row
 * is made from its row of the filter's settings table. */
struct option_def {
	const char *short_name = nullptr; /* "-o", or null */
	std::string name;                 /* "--output" */
	std::string argument;             /* what --help shows after the name; empty for a flag */
	std::string help;                 /* lines separated by '\n' */
	unsigned modes = mode_render;     /* option_mode bits */
	bool convert_options::*flag = nullptr;
	std::string convert_options::*path = nullptr;
	value_parser parse = nullptr;
	const setting_row *setting = nullptr; /* a filter setting, added as a settings step */
	bool repeatable = false;              /* later values add to (or override) the earlier ones */
};

/* The options, the converter's own first, in the order --help lists them. */
const std::vector<option_def> &option_table();

/* Where --help's texts begin, and the columns its lines keep within: a terminal of 100. */
constexpr size_t help_column = 29;
constexpr size_t help_width = 99;

/* The first option given that does not apply to a run of this mode, or "". */
std::string option_outside(const convert_options &opts, option_mode mode);

/* Parses argv into options. Returns exit_usage with a one-line reason for any unknown option,
 * missing or invalid value, or a second value of an option that takes one. */
int parse_arguments(int argc, char **argv, convert_options &out, std::string &error);

/* The --help text. */
std::string usage_text(const char *program);
