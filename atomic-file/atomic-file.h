/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* Files replaced whole or not at all: each is written under a temporary name beside it and
 * renamed over it only when complete, so that a failure, a signal or a crash never leaves a
 * partial file under the real name, and a file it replaces stays as it was until then.
 *
 * A temporary is named ".NAME.lensfold-PID-XXXXXX" (NAME shortened at its end where the whole
 * would be longer than the directory takes, PID the writing process's, XXXXXX random): hidden,
 * recognisable to a user as lensfold's and to a later run as belonging to a process that may
 * have ended.
 *
 * Several writes may be pending at once, from any threads. The temporaries are listed in a fixed
 * table that a signal handler can walk without allocating or locking, so that
 * abandon_atomic_writes() removes them all from any context. Plain C++, no libobs: the converter,
 * the VR180 writer and the filter's mesh export link it. */

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

/* One write in progress, from begin_atomic_write() to commit or cancel; cancelled when
 * destroyed. */
struct atomic_write {
	std::string path;      /* the file replaced or created: the name given or, when that is a
				* symbolic link, the file it points to (the link stays) */
	std::string temporary; /* beside path; empty when no write is pending */
	int fd = -1;           /* the temporary, open for writing until commit or cancel */
	int slot = -1;         /* its entry in the table of pending temporaries */
	int error = 0;         /* the errno of the last failure, for callers that report numbers */
	std::string extension; /* set before begin: the temporary's name ends with it (".mp4"), for a
				* writer that chooses its format by the name */

	atomic_write() = default;
	atomic_write(const atomic_write &) = delete;
	atomic_write &operator=(const atomic_write &) = delete;
	~atomic_write();
};

/* The file a write to path replaces: path itself, or the file a symbolic link path names (the
 * kernel's checks of links in shared directories apply). Returns "" or the reason: a link to
 * nothing is refused, since following it would create a file somewhere else than named. */
std::string atomic_write_target(const std::string &path, std::string &target);

/* Creates the empty temporary for path (see atomic_write_target), open in w.fd, and registers it.
 * Another writer may fill it by name (an encoder, a muxer) or through w.fd. Refuses to replace a
 * file whose owner or group this process cannot keep. Returns "" or the reason. */
std::string begin_atomic_write(const std::string &path, atomic_write &w);

/* Renames the temporary over w.path. A file it replaces keeps its mode, owner and group; a new one
 * gets the mode the umask allows. sync writes the data to the disk before the rename. On failure
 * the temporary is removed. Returns "" or the reason. */
std::string commit_atomic_write(atomic_write &w, bool sync = false);

/* Removes the temporary; nothing happens to w.path. */
void cancel_atomic_write(atomic_write &w);

/* begin, write data, commit: the whole file or none. Returns "" or the reason. */
std::string write_file_atomically(const std::string &path, const std::vector<uint8_t> &data);

/* Removes the temporaries of writes to these paths that earlier processes left (killed before they
 * could remove them): those whose process has ended, or whose number another process has taken
 * since. One directory read per directory. Returns the names removed. */
std::vector<std::string> remove_stale_temporaries(const std::vector<std::string> &paths);

/* For a process about to end on a signal or a crash, from any thread or a signal handler:
 * removes every pending temporary and keeps every write from completing from then on. */
void abandon_atomic_writes();

/* The name of the temporary of a write to target by process pid, with suffix (six characters)
 * in place of XXXXXX; for tests. */
std::string temporary_name(const std::string &target, long pid, const std::string &suffix);
