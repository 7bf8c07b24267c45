/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "loaded-code.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

namespace {

/* One line of /proc/self/maps (or a mapping's first line in smaps): its range, permissions and
 * file; false for another line. */
bool parse_mapping(const char *line, uintptr_t &start, uintptr_t &end, char perms[5], std::string &file)
{
	unsigned long long lo = 0, hi = 0;
	int path_at = 0;
	if (sscanf(line, "%llx-%llx %4s %*s %*s %*s %n", &lo, &hi, perms, &path_at) < 3 || !path_at)
		return false;
	start = uintptr_t(lo);
	end = uintptr_t(hi);
	file = line + path_at;
	while (!file.empty() && (file.back() == '\n' || file.back() == ' '))
		file.pop_back();
	return true;
}

} // namespace

std::set<std::string> mapped_files()
{
	std::set<std::string> files;
	FILE *maps = fopen("/proc/self/maps", "r");
	if (!maps)
		return files;
	char line[4096];
	while (fgets(line, sizeof(line), maps)) {
		uintptr_t start, end;
		char perms[5];
		std::string file;
		if (parse_mapping(line, start, end, perms, file) && file.size() > 1 && file[0] == '/')
			files.insert(file);
	}
	fclose(maps);
	return files;
}

size_t release_loaded_code(const std::set<std::string> &before)
{
	FILE *smaps = fopen("/proc/self/smaps", "r");
	if (!smaps)
		return 0;
	size_t released = 0;
	uintptr_t start = 0, end = 0;
	bool candidate = false;
	long resident = 0, written = 0; /* kB */
	auto finish = [&] {
		if (candidate && resident > 0 && written == 0 &&
		    madvise(reinterpret_cast<void *>(start), end - start, MADV_DONTNEED) == 0)
			released += size_t(resident) * 1024;
		candidate = false;
	};
	char line[4096];
	while (fgets(line, sizeof(line), smaps)) {
		char perms[5];
		std::string file;
		uintptr_t lo, hi;
		/* A mapping's first line holds its range; the fields that follow are "Name: value kB". */
		if (!parse_mapping(line, lo, hi, perms, file)) {
			if (!strncmp(line, "Rss:", 4))
				resident = atol(line + 4);
			else if (!strncmp(line, "Anonymous:", 10))
				written = atol(line + 10);
			continue;
		}
		finish();
		start = lo;
		end = hi;
		resident = written = 0;
		/* Private and read-only, with no page of its own: a page the process wrote (relocated data,
		 * RELRO, read-only now) is an anonymous copy, which giving back would lose. Pages still to
		 * be written to the file are the file's: "dirty" would not tell them apart. */
		candidate = perms[1] == '-' && perms[3] == 'p' && file.size() > 1 && file[0] == '/' &&
			    file.compare(0, 5, "/dev/") != 0 && !before.count(file);
	}
	finish();
	fclose(smaps);
	return released;
}
