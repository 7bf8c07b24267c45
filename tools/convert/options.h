#pragma once

/* The converter's command line: what to convert, where to, and the filter settings to use. */

#include <cstdint>
#include <string>
#include <vector>

/* Exit statuses, also listed by --help. */
enum exit_status {
	exit_ok = 0,
	exit_failed = 1,      /* rendering or read-back failed */
	exit_usage = 2,       /* unknown option, bad value, conflicting paths */
	exit_input = 3,       /* input missing, unreadable or not a picture */
	exit_output = 4,      /* output not writable */
	exit_environment = 5, /* no X display, plug-in or its effect not found */
};

enum class setting_kind { list, integer, number };

/* One filter setting that has a command-line option of the same name. */
struct setting_option {
	const char *key;    /* settings key, e.g. "left_circle_center_x" */
	const char *option; /* "--left-circle-center-x" */
	setting_kind kind;
	std::vector<const char *> values; /* allowed values of a list */
	double min, max;                  /* accepted range of a number, the property sheet's */
	const char *help;
};

const std::vector<setting_option> &setting_options();
/* The setting with this key, or null. */
const setting_option *find_setting(const char *key);

/* One check of a value for setting s, whether it comes from the command line or a settings
 * file. Each returns "" or what is wrong with the value, e.g. "10000 is outside 90 to 260". */
std::string check_setting_text(const setting_option &s, const std::string &value); /* as typed */
std::string check_setting_number(const setting_option &s, double value, bool integral);
std::string check_setting_string(const setting_option &s, const std::string &value);

/* A step that builds the filter's settings, applied in command-line order after the filter's
 * own defaults: a settings file, or one key. Values are already validated. */
struct settings_step {
	std::string file; /* --settings FILE; empty for a single key */
	const setting_option *setting = nullptr;
	std::string value;
};

/* How a video output is encoded. Unset numbers are -1: the codec's default (see --help). */
struct encode_options {
	std::string codec = "h264"; /* "h264" (libx264) or "hevc" (libx265) */
	int crf = -1;
	std::string preset;   /* empty: the default */
	int64_t bitrate = -1; /* bits per second, instead of a CRF */
};

/* The defaults for 4K VR180: quality that survives a video site's re-encode, at a preset that
 * keeps an hour of footage within a working day. */
constexpr int default_crf_h264 = 20;
constexpr int default_crf_hevc = 22;
constexpr const char *default_preset = "medium";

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
	bool force = false;           /* replace read-only outputs */
	bool strict = false;          /* a gap in a numbered sequence fails the run */
	bool allow_damaged = false;   /* convert pictures the decoder reports damaged, with a warning */
	bool detect_circles = false;  /* print the lens circles found in the input instead */
	bool inject_metadata = false; /* copy a video with the VR180 metadata added, nothing rendered */
	bool in_place = false;        /* the injected copy replaces its input */
};

/* Parses argv into options. Returns false with a one-line reason for any unknown option,
 * missing or invalid value. */
bool parse_arguments(int argc, char **argv, convert_options &out, std::string &error);

/* The --help text. */
std::string usage_text(const char *program);
