/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "filter-settings.h"

#include <jansson.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/* A settings file is a few hundred bytes; a filter entry copied from a scene collection a few
 * kilobytes. Anything far larger is no settings file. */
constexpr off_t max_settings_size = 1 << 20;

/* Reads the whole file, refusing what is no regular file (a directory, FIFO or device would
 * block, never end or make no sense) or is too large. */
bool read_text(const std::string &path, std::string &text, std::string &error)
{
	// Phrased so that it fits both after "cannot read " and at the start of a sentence such as
	// "the settings file x.json is a directory".
	const std::string what = "the settings file " + path;
	// O_NONBLOCK makes opening a FIFO without a writer return at once instead of waiting, so that
	// the type check below gets its turn; O_NOCTTY keeps a terminal device from becoming the
	// controlling terminal.
	const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (fd < 0) {
		error = "cannot read " + what + ": " + strerror(errno);
		return false;
	}
	struct stat st;
	bool ok = false;
	// Asked of the open descriptor, not of the path, so that the file checked is the file read
	// even if the path is replaced meanwhile.
	if (fstat(fd, &st) != 0) {
		error = "cannot read " + what + ": " + strerror(errno);
	} else if (S_ISDIR(st.st_mode)) {
		error = what + " is a directory, not a file";
	} else if (!S_ISREG(st.st_mode)) {
		error = what + " is not a regular file (a device, FIFO or socket)";
	} else if (st.st_size > max_settings_size) {
		error = what + " is too large (" + std::to_string(st.st_size) + " bytes; at most " +
			std::to_string(max_settings_size) + ")";
	} else {
		// An empty file leaves the loop nothing to do and succeeds with empty text, which the JSON
		// parser then refuses.
		text.resize(size_t(st.st_size));
		size_t done = 0;
		ok = true;
		// read() may deliver less than asked for, so each round goes on at done. Bytes appended
		// after fstat() are not read.
		while (done < text.size()) {
			const ssize_t n = read(fd, text.data() + done, text.size() - done);
			if (n < 0 && errno == EINTR)
				continue;
			// A return of 0 before done reaches the size means the file ended early; without this
			// exit the loop would spin. errno says nothing in that case, hence the fixed text.
			if (n <= 0) {
				error = "cannot read " + what + ": " +
					(n < 0 ? strerror(errno) : "it shrank while read");
				ok = false;
				break;
			}
			done += size_t(n);
		}
	}
	close(fd);
	return ok;
}

// Worded to follow "is " or "holds " in a message. v must point to a value: JSON null is such a
// value, a null pointer is not.
const char *json_kind(const json_t *v)
{
	switch (json_typeof(v)) {
	case JSON_OBJECT:
		return "an object";
	case JSON_ARRAY:
		return "an array";
	case JSON_STRING:
		return "a string";
	case JSON_INTEGER:
	case JSON_REAL:
		return "a number";
	case JSON_TRUE:
	case JSON_FALSE:
		return "a boolean";
	default:
		return "null";
	}
}

/* The same checks as the command line's, naming the key: an error for a value the filter would
 * misread, a warning for a key it does not know. */
bool check_file_settings(const std::string &path, const json_t *settings, std::string &error,
			 std::vector<std::string> &warnings)
{
	const char *key;
	json_t *value;
	json_object_foreach(const_cast<json_t *>(settings), key, value)
	{
		const std::string where = path + ": \"" + key + "\"";
		const setting_row *s = find_setting(key);
		// An unknown key only warns. It stays in the object, which the caller passes on as a
		// whole.
		if (!s || !is_stored_setting(s->kind)) {
			warnings.push_back(where + " is no lensfold setting; ignored");
			continue;
		}
		if (!is_value_setting(s->kind))
			continue; /* the mesh file, which has no conversion option */
		std::string problem;
		// A toggle takes a JSON boolean only: 1 or "true" is refused. For the other kinds the JSON
		// type picks the checker, which gets the row and so judges whether that type fits; just
		// objects, arrays, booleans and null reach the last branch.
		if (s->kind == setting_kind::toggle)
			problem = json_is_boolean(value) ? ""
							 : std::string("is ") + json_kind(value) + ", not a boolean";
		else if (json_is_string(value))
			problem = check_setting_string(*s, json_string_value(value));
		else if (json_is_integer(value))
			problem = check_setting_number(*s, double(json_integer_value(value)), true);
		else if (json_is_real(value))
			problem = check_setting_number(*s, json_real_value(value), false);
		else
			problem = std::string("is ") + json_kind(value) + ", not " +
				  (s->kind == setting_kind::list ? "a string" : "a number");
		// The first bad value ends the check; warnings collected before it stay in the list.
		if (!problem.empty()) {
			error = where + ": " + problem;
			return false;
		}
	}
	return true;
}

} // namespace

obs_data_t *read_settings_file(const std::string &path, std::string &error, std::vector<std::string> &warnings)
{
	std::string text;
	if (!read_text(path, text, error))
		return nullptr;

	json_error_t parse_error;
	// With an explicit length the text needs no terminator. Without JSON_REJECT_DUPLICATES a
	// repeated key would silently take its last value.
	json_t *root = json_loadb(text.data(), text.size(), JSON_REJECT_DUPLICATES, &parse_error);
	if (!root) {
		error = "the settings file " + path + " is not valid JSON: " + parse_error.text + " (line " +
			std::to_string(parse_error.line) + ", column " + std::to_string(parse_error.column) + ")";
		return nullptr;
	}
	obs_data_t *settings = nullptr;
	/* A filter entry: {"id": "lensfold", "name": ..., "settings": {...}, ...}. */
	const json_t *object = root;
	// Both are borrowed from root: they are not released on their own and are valid only until
	// json_decref(root). Without a "settings" member the root itself is taken as the settings, and
	// its "id" is not looked at. With one, only a non-empty string other than "lensfold" is
	// refused; a missing or empty id passes.
	const json_t *member = json_is_object(root) ? json_object_get(root, "settings") : nullptr;
	const json_t *id = json_is_object(root) ? json_object_get(root, "id") : nullptr;
	if (!json_is_object(root)) {
		error = "the settings file " + path + " holds " + json_kind(root) + ", not a JSON object of settings";
	} else if (member && !json_is_object(member)) {
		error = "the settings file " + path + ": \"settings\" is " + json_kind(member) + ", not an object";
	} else if (member && json_is_string(id) && *json_string_value(id) &&
		   strcmp(json_string_value(id), "lensfold") != 0) {
		error = "the settings file " + path + " holds a filter of type \"" + json_string_value(id) +
			"\", not lensfold";
	} else {
		if (member)
			object = member;
		if (check_file_settings(path, object, error, warnings)) {
			// Text is the bridge from the jansson tree to libobs's own data type. json_dumps()
			// returns malloc'd memory, or null on failure, which free() accepts.
			char *json = json_dumps(object, JSON_COMPACT);
			settings = json ? obs_data_create_from_json(json) : nullptr;
			free(json);
			if (!settings)
				error = "the settings file " + path + " could not be taken over";
		}
	}
	json_decref(root);
	return settings;
}

namespace {

/* A value as typed, already checked, into the settings. */
void set_value(obs_data_t *settings, const setting_row &s, const std::string &value)
{
	// The conversions report no errors: text that is no number would become 0, so the check has to
	// come first. For a toggle, any text but "true" means false.
	if (s.kind == setting_kind::list)
		obs_data_set_string(settings, s.key, value.c_str());
	else if (s.kind == setting_kind::toggle)
		obs_data_set_bool(settings, s.key, value == "true");
	else if (s.kind == setting_kind::integer || s.kind == setting_kind::size_list)
		obs_data_set_int(settings, s.key, strtoll(value.c_str(), nullptr, 10));
	else
		obs_data_set_double(settings, s.key, strtod(value.c_str(), nullptr));
}

} // namespace

obs_data_t *build_settings(const std::vector<settings_step> &steps, const std::vector<OBSDataAutoRelease> &files)
{
	// The defaults come from the registered source type, so the plug-in must be loaded before
	// this. The converter's overrides go in ahead of the steps, so that a file or key from the
	// command line can still replace them.
	obs_data_t *settings = obs_get_source_defaults("lensfold");
	for (const default_override &d : converter_defaults)
		set_value(settings, setting(d.id), d.value);
	size_t file_index = 0;
	// Later steps win. With file A, key k, file B, the order is files[0], k, files[1]; if B also
	// holds k, B's value stays. files needs one entry for each step without a setting, in the same
	// order, as the index is not checked.
	for (const settings_step &step : steps) {
		if (step.setting)
			set_value(settings, *step.setting, step.value);
		else
			obs_data_apply(settings, files[file_index++]);
	}
	return settings;
}

std::string effective_settings_json(obs_data_t *settings)
{
	// The getters fall back to defaults, and setting the results in a fresh object makes them
	// explicit, since libobs leaves mere defaults out of its JSON. Keys outside the table, and
	// kinds without a branch below, do not appear.
	OBSDataAutoRelease out = obs_data_create();
	for (const setting_row &s : settings_table) {
		if (s.kind == setting_kind::list)
			/* An unset format is the filter's default one, which --settings takes back. */
			obs_data_set_string(out, s.key,
					    effective_item(s, obs_data_get_string(settings, s.key)).c_str());
		else if (s.kind == setting_kind::toggle)
			obs_data_set_bool(out, s.key, obs_data_get_bool(settings, s.key));
		else if (s.kind == setting_kind::integer || s.kind == setting_kind::size_list)
			obs_data_set_int(out, s.key, obs_data_get_int(settings, s.key));
		else if (s.kind == setting_kind::number)
			obs_data_set_double(out, s.key, obs_data_get_double(settings, s.key));
	}
	// The text belongs to out; the returned std::string copies it before out is released.
	return obs_data_get_json(out);
}
