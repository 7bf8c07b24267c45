/*
 * Turns settings files and single options into the one obs_data object the filter is given, and
 * prints the values that result. read_settings_file loads a file and has check_file_settings
 * compare each key with the settings table; what it finds there becomes warnings, not errors.
 * build_settings then lays the loaded files and the single keys over the filter's defaults in step
 * order, so a later step wins. Each obs_data_t returned here is a reference the caller must
 * release.
 */
#include "filter-settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

/* Keys the filter reads that have no conversion option. */
const char *const other_keys[] = {"mesh_export_path"};

const setting_option *find_setting(const char *key)
{
	for (const setting_option &s : setting_options()) {
		if (strcmp(s.key, key) == 0)
			return &s;
	}
	return nullptr;
}

void check_file_settings(const std::string &path, obs_data_t *settings, std::vector<std::string> &warnings)
{
	// obs_data_item_next releases the item it leaves, so the loop must run to its end: a break
	// would leak the current item. That is why the checks use continue.
	for (obs_data_item_t *item = obs_data_first(settings); item; obs_data_item_next(&item)) {
		const char *key = obs_data_item_get_name(item);
		const setting_option *s = find_setting(key);
		const obs_data_type type = obs_data_item_gettype(item);
		const std::string where = path + ": \"" + key + "\"";
		if (!s) {
			bool known = false;
			for (const char *k : other_keys)
				known = known || strcmp(k, key) == 0;
			if (!known)
				warnings.push_back(where + " is no lensfold setting; ignored");
			continue;
		}
		if (s->kind == setting_kind::list) {
			if (type != OBS_DATA_STRING) {
				warnings.push_back(where + " should be a string; the filter reads it as \"\"");
				continue;
			}
			const char *value = obs_data_item_get_string(item);
			bool listed = false;
			for (const char *v : s->values)
				listed = listed || strcmp(v, value) == 0;
			if (!listed)
				warnings.push_back(where + " = \"" + value +
						   "\" is not a value the filter knows; it falls back " +
						   (strcmp(key, "detail") == 0 ? "to an empty picture"
									       : "to the list's first item"));
		} else if (type != OBS_DATA_NUMBER) {
			warnings.push_back(where + " should be a number; the filter reads it as 0");
		}
	}
}

} // namespace

obs_data_t *read_settings_file(const std::string &path, std::string &error, std::vector<std::string> &warnings)
{
	obs_data_t *root = obs_data_create_from_json_file(path.c_str());
	if (!root) {
		// libobs returns null both for an unreadable file and for bad JSON; opening the file again
		// tells which of the two it was.
		FILE *f = fopen(path.c_str(), "rb");
		if (!f) {
			error = "cannot read the settings file " + path + ": " + strerror(errno);
		} else {
			fclose(f);
			error = "the settings file " + path + " is not a JSON object";
		}
		return nullptr;
	}

	/* A filter entry: {"id": "lensfold", "name": ..., "settings": {...}, ...}. */
	obs_data_t *settings = obs_data_get_obj(root, "settings");
	// obs_data_get_obj returns a reference of its own, so root can be released while settings
	// lives on. Without a "settings" object the whole file is taken as the settings, and root's
	// reference passes to the caller.
	if (settings) {
		const char *id = obs_data_get_string(root, "id");
		if (*id && strcmp(id, "lensfold") != 0) {
			error = "the settings file " + path + " holds a filter of type \"" + id + "\", not lensfold";
			obs_data_release(settings);
			obs_data_release(root);
			return nullptr;
		}
		obs_data_release(root);
	} else {
		settings = root;
	}
	check_file_settings(path, settings, warnings);
	return settings;
}

// files must hold one loaded object for each step without a setting, in the same order, because
// file_index advances on those steps alone. The defaults come from the registered filter, so the
// plug-in has to be loaded first.
obs_data_t *build_settings(const std::vector<settings_step> &steps, const std::vector<obs_data_t *> &files)
{
	obs_data_t *settings = obs_get_source_defaults("lensfold");
	size_t file_index = 0;
	for (const settings_step &step : steps) {
		if (!step.setting) {
			obs_data_apply(settings, files[file_index++]);
			continue;
		}
		const setting_option &s = *step.setting;
		if (s.kind == setting_kind::list)
			obs_data_set_string(settings, s.key, step.value.c_str());
		else if (s.kind == setting_kind::integer)
			obs_data_set_int(settings, s.key, strtoll(step.value.c_str(), nullptr, 10));
		else
			obs_data_set_double(settings, s.key, strtod(step.value.c_str(), nullptr));
	}
	return settings;
}

// Every value is set explicitly on a new object, because libobs leaves values that are only
// defaults out of its JSON. The text belongs to that object and is copied before the release.
std::string effective_settings_json(obs_data_t *settings)
{
	obs_data_t *out = obs_data_create();
	for (const setting_option &s : setting_options()) {
		if (s.kind == setting_kind::list)
			obs_data_set_string(out, s.key, obs_data_get_string(settings, s.key));
		else if (s.kind == setting_kind::integer)
			obs_data_set_int(out, s.key, obs_data_get_int(settings, s.key));
		else
			obs_data_set_double(out, s.key, obs_data_get_double(settings, s.key));
	}
	const std::string json = obs_data_get_json(out);
	obs_data_release(out);
	return json;
}
