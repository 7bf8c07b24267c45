/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "load-plugin.h"
#include "headless-obs.h"
#include "report.h"

#include <obs.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

bool has_effect(const fs::path &dir)
{
	std::error_code ec;
	return fs::exists(dir / "fisheye.effect", ec);
}

/* The data directory of a module file: where OBS Studio's layouts put it next to the module
 * (per user: .../NAME/bin/64bit/NAME.so with .../NAME/data; system: .../lib[/ARCH]/obs-plugins/NAME.so
 * with .../share/obs/obs-plugins/NAME); the source tree's for the module built here. */
std::string find_data_dir(const std::string &module_path)
{
	std::error_code ec;
	const fs::path module = fs::absolute(module_path, ec);
	const fs::path dir = module.parent_path();
	const std::string name = module.stem().string();
	const fs::path candidates[] = {
		dir.parent_path().parent_path() / "data",
		dir.parent_path().parent_path() / "share/obs/obs-plugins" / name,
		dir.parent_path().parent_path().parent_path() / "share/obs/obs-plugins" / name,
	};
	if (fs::equivalent(module, LENSFOLD_CONVERT_MODULE, ec))
		return LENSFOLD_CONVERT_DATA;
	for (const fs::path &c : candidates) {
		if (has_effect(c))
			return c.string();
	}
	return "";
}

/* Where this program runs from, resolved through links. */
fs::path own_directory()
{
	std::error_code ec;
	const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
	return ec ? fs::path() : exe.parent_path();
}

/* The module this program loads unless --plugin says: the one built beside it when it runs from
 * the build tree; installed, the one its own prefix holds (PREFIX/bin/lensfold-convert beside
 * PREFIX/LIBDIR/obs-plugins/lensfold.so, as the package and cmake --install put them), else the
 * per-user plug-in OBS Studio loads (scripts/install-user puts the program into ~/.local/bin). */
std::string default_module()
{
	std::error_code ec;
	const fs::path dir = own_directory();
	if (dir.empty() || fs::equivalent(dir, LENSFOLD_CONVERT_BUILD_DIR, ec))
		return LENSFOLD_CONVERT_MODULE;
	const fs::path prefix = dir.parent_path();
	const char *config = getenv("XDG_CONFIG_HOME");
	const char *home = getenv("HOME");
	const fs::path user_plugins = config && *config ? fs::path(config) / "obs-studio/plugins"
				      : home && *home   ? fs::path(home) / ".config/obs-studio/plugins"
							: fs::path();
	const fs::path candidates[] = {
		prefix / LENSFOLD_CONVERT_LIBDIR / "obs-plugins/lensfold.so",
		prefix / "lib/obs-plugins/lensfold.so",
		user_plugins.empty() ? fs::path() : user_plugins / "lensfold/bin/64bit/lensfold.so",
	};
	for (const fs::path &c : candidates) {
		if (!c.empty() && fs::is_regular_file(c, ec))
			return c.string();
	}
	return candidates[0].string();
}

} // namespace

int load_plugin(const convert_options &opts, std::string &data_path)
{
	std::string error;
	const std::string module_path = opts.plugin.empty() ? default_module() : opts.plugin;
	std::error_code ec;
	if (!fs::is_regular_file(module_path, ec)) {
		report("lensfold plug-in not found: " + module_path + " (build or install it, or give --plugin PATH)");
		return exit_environment;
	}
	data_path = opts.data.empty() ? find_data_dir(module_path) : opts.data;
	if (data_path.empty()) {
		report("no data directory with fisheye.effect found for " + module_path + "; give --data DIR");
		return exit_environment;
	}
	data_path = fs::absolute(data_path).string();
	if (const int status = host_load_module(fs::absolute(module_path).string(), data_path, error);
	    status != exit_ok) {
		report(error);
		return status;
	}
	if (!obs_source_get_display_name("lensfold")) {
		report(module_path + " registers no \"lensfold\" filter");
		return exit_environment;
	}
	return exit_ok;
}
