#pragma once

/* The converter's command line: what to convert, where to, and the filter settings to use. */

#include <string>
#include <vector>

/* Exit statuses, also listed by --help. */
enum exit_status {
	exit_ok = 0,
	exit_failed = 1,      /* rendering or read-back failed */
	exit_usage = 2,       /* unknown option, bad value, conflicting paths */
	exit_input = 3,       /* input missing, unreadable or not a picture */
	exit_output = 4,      /* output not writable */
	exit_environment = 5, /* no X display, plug-in or its effect not found, interrupted */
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

/* A step that builds the filter's settings, applied in command-line order after the filter's
 * own defaults: a settings file, or one key. Values are already validated. */
struct settings_step {
	std::string file; /* --settings FILE; empty for a single key */
	const setting_option *setting = nullptr;
	std::string value;
};

struct convert_options {
	std::string input;
	std::string output;
	std::string export_mesh;
	std::string plugin;
	std::string data;
	std::vector<settings_step> steps;
	bool quiet = false;
	bool verbose = false;
	bool help = false;
	bool print_settings = false;
};

/* Parses argv into options. Returns false with a one-line reason for any unknown option,
 * missing or invalid value. */
bool parse_arguments(int argc, char **argv, convert_options &out, std::string &error);

/* The --help text. */
std::string usage_text(const char *program);
