/* SPDX-License-Identifier: GPL-2.0-or-later */
/* What the converter gives back of the libraries libobs's renderer leaves loaded: the resident
 * pages of files mapped since a snapshot, read-only and never written, and nothing else; what
 * was given back reads as the file again, what was written keeps what was written. */

#include "loaded-code.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t file_bytes = 16 * 4096;

/* The resident kilobytes of the mapping at address, from /proc/self/smaps (-1: no such mapping). */
long resident_kib(const void *address)
{
	FILE *smaps = fopen("/proc/self/smaps", "r");
	if (!smaps)
		return -1;
	char line[4096];
	bool inside = false;
	long kib = -1;
	while (fgets(line, sizeof(line), smaps)) {
		unsigned long long lo, hi;
		if (sscanf(line, "%llx-%llx", &lo, &hi) == 2 && line[strspn(line, "0123456789abcdef")] == '-') {
			inside = uintptr_t(address) >= lo && uintptr_t(address) < hi;
			continue;
		}
		if (inside && !strncmp(line, "Rss:", 4)) {
			kib = atol(line + 4);
			break;
		}
	}
	fclose(smaps);
	return kib;
}

struct mapped_file {
	std::string path;
	uint8_t *bytes = nullptr;
	explicit mapped_file(const char *name)
	{
		char pattern[] = "/tmp/loaded-code-test-XXXXXX";
		const int fd = mkstemp(pattern);
		path = pattern;
		path += name;
		rename(pattern, path.c_str());
		std::vector<uint8_t> content(file_bytes);
		for (size_t i = 0; i < content.size(); i++)
			content[i] = uint8_t(i * 7 + 3);
		EXPECT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
		close(fd);
	}
	void map(int prot, int flags)
	{
		const int fd = open(path.c_str(), O_RDONLY);
		bytes = static_cast<uint8_t *>(mmap(nullptr, file_bytes, prot, flags, fd, 0));
		close(fd);
		ASSERT_NE(bytes, MAP_FAILED);
	}
	/* Every page read, so that all are resident. */
	void touch() const
	{
		for (size_t i = 0; i < file_bytes; i += 4096)
			(void)*static_cast<volatile const uint8_t *>(bytes + i);
	}
	~mapped_file()
	{
		if (bytes && bytes != MAP_FAILED)
			munmap(bytes, file_bytes);
		unlink(path.c_str());
	}
};

} // namespace

TEST(LoadedCode, OnlyReadOnlyUnwrittenMappingsOfFilesMappedSinceAreGivenBack)
{
	enum class how { read_only, written_then_read_only, writable, shared };
	struct row {
		const char *name;
		how mapping;
		bool mapped_before; /* in the snapshot */
		bool given_back;
	} rows[] = {
		{"-code", how::read_only, false, true},
		{"-known", how::read_only, true, false},
		/* As relocated data (RELRO) is: written by the loader, then made read-only. */
		{"-relocated", how::written_then_read_only, false, false},
		{"-data", how::writable, false, false},
		{"-shared", how::shared, false, false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		mapped_file f(r.name);
		std::set<std::string> before;
		if (!r.mapped_before)
			before = mapped_files();
		switch (r.mapping) {
		case how::read_only:
			f.map(PROT_READ, MAP_PRIVATE);
			break;
		case how::written_then_read_only:
			f.map(PROT_READ | PROT_WRITE, MAP_PRIVATE);
			f.bytes[5] = 0xAB;
			ASSERT_EQ(mprotect(f.bytes, file_bytes, PROT_READ), 0);
			break;
		case how::writable:
			f.map(PROT_READ | PROT_WRITE, MAP_PRIVATE);
			f.bytes[5] = 0xAB;
			break;
		case how::shared:
			f.map(PROT_READ, MAP_SHARED);
			break;
		}
		f.touch();
		if (r.mapped_before)
			before = mapped_files();
		EXPECT_TRUE(before.count(f.path) == r.mapped_before);
		EXPECT_TRUE(mapped_files().count(f.path));
		ASSERT_EQ(resident_kib(f.bytes), long(file_bytes / 1024));

		const size_t released = release_loaded_code(before);
		EXPECT_EQ(released, r.given_back ? file_bytes : 0);
		EXPECT_EQ(resident_kib(f.bytes), r.given_back ? 0 : long(file_bytes / 1024));
		/* Read again: the file's bytes, or what was written over them. */
		for (size_t i = 0; i < file_bytes; i++) {
			const bool written = r.mapping == how::written_then_read_only || r.mapping == how::writable;
			const uint8_t expected = written && i == 5 ? 0xAB : uint8_t(i * 7 + 3);
			ASSERT_EQ(f.bytes[i], expected) << "byte " << i;
		}
	}
}
