/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "atomic-file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cctype>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <map>
#include <pwd.h>
#include <set>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/* ".lensfold-" and the parts around the name: the dot before it, the pid (at most 7 digits on
 * Linux, whose pid_max is at most 2^22) and "-XXXXXX". */
const char marker[] = ".lensfold-";
constexpr size_t marker_length = sizeof(marker) - 1;
constexpr size_t fixed_length = 1 + marker_length + 7 + 1 + 6;

/* The table of pending temporaries. A slot goes free -> claimed (its name being written) ->
 * creating (the name is valid; the file may not exist yet) -> pending (the file exists) -> free.
 * abandon_atomic_writes() removes the files of creating and pending slots. */
enum : int { slot_free, slot_claimed, slot_creating, slot_pending };
struct slot {
	std::atomic<int> state{slot_free};
	char name[PATH_MAX];
};
/* Room for the segments of the converter's largest --jobs, with its own writes. */
constexpr int slot_count = 64;
slot slots[slot_count];
std::atomic<bool> abandoned{false};

std::string error_text(int error)
{
	return strerror(error);
}

/* dir (with its trailing slash, or empty for the current directory) and the file name. */
void split(const std::string &path, std::string &dir, std::string &base)
{
	const size_t slash = path.find_last_of('/');
	dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
	base = slash == std::string::npos ? path : path.substr(slash + 1);
}

/* The longest file name the directory takes. */
size_t name_max(const std::string &dir)
{
	const long n = pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
	return n > long(fixed_length) ? size_t(n) : 255;
}

/* The part of the temporary's name that shows the file's: all of it when it fits, else its
 * start, cut between two UTF-8 characters. */
std::string visible_name(const std::string &base, size_t limit)
{
	const size_t budget = limit - fixed_length;
	if (base.size() <= budget)
		return base;
	size_t cut = budget;
	while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xc0) == 0x80)
		cut--;
	return base.substr(0, cut);
}

/* ".NAME.lensfold-": what every temporary of a write to target starts with. */
std::string temporary_prefix(const std::string &target)
{
	std::string dir, base;
	split(target, dir, base);
	return "." + visible_name(base, name_max(dir)) + marker;
}

std::string random_suffix()
{
	static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
	static std::atomic<unsigned> serial;
	unsigned char bytes[6];
	if (getrandom(bytes, sizeof(bytes), GRND_NONBLOCK) != ssize_t(sizeof(bytes))) {
		unsigned long mix = (unsigned long)time(nullptr) * 2654435761u ^ serial.fetch_add(1) * 40503u ^
				    (unsigned long)getpid();
		for (unsigned char &b : bytes) {
			b = (unsigned char)mix;
			mix = mix * 6364136223846793005ul + 1442695040888963407ul;
		}
	}
	std::string s;
	for (unsigned char b : bytes)
		s += letters[b % (sizeof(letters) - 1)];
	return s;
}

/* The mode of a new file: 0666 less the umask, read without changing it (umask() would, for a
 * moment, for every thread). */
mode_t new_file_mode()
{
	std::ifstream status("/proc/self/status");
	std::string line;
	while (std::getline(status, line)) {
		if (line.rfind("Umask:", 0) == 0)
			return 0666 & ~mode_t(strtoul(line.c_str() + 6, nullptr, 8));
	}
	const mode_t mask = umask(0);
	umask(mask);
	return 0666 & ~mask;
}

std::string user_name(uid_t uid)
{
	const passwd *p = getpwuid(uid);
	return p ? p->pw_name : std::to_string(uid);
}

std::string group_name(gid_t gid)
{
	const group *g = getgrgid(gid);
	return g ? g->gr_name : std::to_string(gid);
}

/* Gives the temporary the owner and group of the file it replaces. Returns 0 or the errno. */
int keep_owner(int fd, const struct stat &old)
{
	struct stat now;
	if (fstat(fd, &now) != 0)
		return errno;
	if (now.st_uid == old.st_uid && now.st_gid == old.st_gid)
		return 0;
	const uid_t uid = now.st_uid == old.st_uid ? uid_t(-1) : old.st_uid;
	const gid_t gid = now.st_gid == old.st_gid ? gid_t(-1) : old.st_gid;
	return fchown(fd, uid, gid) == 0 ? 0 : errno;
}

void release(atomic_write &w)
{
	if (w.fd >= 0)
		close(w.fd);
	w.fd = -1;
	if (w.slot >= 0)
		slots[w.slot].state.store(slot_free, std::memory_order_release);
	w.slot = -1;
	w.temporary.clear();
}

/* Creates the temporary, registered in a slot before the file exists. Returns 0 or the errno. */
int create_temporary(atomic_write &w, mode_t mode)
{
	int index = -1;
	for (int i = 0; i < slot_count && index < 0; i++) {
		int expected = slot_free;
		if (slots[i].state.compare_exchange_strong(expected, slot_claimed))
			index = i;
	}
	if (index < 0)
		return EMFILE;
	slot &s = slots[index];
	for (int attempt = 0; attempt < 100; attempt++) {
		const std::string name = temporary_name(w.path, long(getpid()), random_suffix()) + w.extension;
		if (name.size() >= sizeof(s.name)) {
			s.state.store(slot_free);
			return ENAMETOOLONG;
		}
		memcpy(s.name, name.c_str(), name.size() + 1);
		s.state.store(slot_creating, std::memory_order_release);
		if (abandoned.load()) {
			s.state.store(slot_free);
			return ECANCELED;
		}
		const int fd = open(s.name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
		if (fd >= 0) {
			s.state.store(slot_pending, std::memory_order_release);
			w.temporary = name;
			w.fd = fd;
			w.slot = index;
			return 0;
		}
		const int error = errno;
		s.state.store(slot_claimed);
		if (error != EEXIST) {
			s.state.store(slot_free);
			return error;
		}
	}
	s.state.store(slot_free);
	return EEXIST;
}

/* When process pid started, in seconds since the epoch; 0 when unknown. */
time_t process_start(long pid)
{
	std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
	std::string text((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
	const size_t paren = text.rfind(')');
	if (paren == std::string::npos)
		return 0;
	/* After the command's name: field 3 (state) onwards; field 22 is the start in clock ticks
	 * since boot. */
	const char *p = text.c_str() + paren + 1;
	for (int field = 3; field < 22 && *p; field++) {
		while (*p == ' ')
			p++;
		while (*p && *p != ' ')
			p++;
	}
	const unsigned long long ticks = strtoull(p, nullptr, 10);
	std::ifstream system("/proc/stat");
	std::string line;
	while (std::getline(system, line)) {
		if (line.rfind("btime ", 0) == 0)
			return time_t(strtoll(line.c_str() + 6, nullptr, 10)) + time_t(ticks / sysconf(_SC_CLK_TCK));
	}
	return 0;
}

bool pending_here(const std::string &name)
{
	for (const slot &s : slots) {
		const int state = s.state.load(std::memory_order_acquire);
		if ((state == slot_creating || state == slot_pending) && name == s.name)
			return true;
	}
	return false;
}

/* Whether the temporary at path, made by process pid, is a leftover: its process has ended, or
 * the number belongs to a process that started after the temporary was last changed (a number
 * used again). A live process of that number that may have made it keeps it. */
bool is_stale(const std::string &path, long pid)
{
	if (pid == long(getpid()))
		return !pending_here(path);
	if (kill(pid_t(pid), 0) != 0 && errno == ESRCH)
		return true;
	struct stat st;
	if (lstat(path.c_str(), &st) != 0)
		return false;
	const time_t started = process_start(pid);
	/* Two seconds for the start time's rounding. */
	return started != 0 && st.st_ctime + 2 < started;
}

/* The pid of "PID-XXXXXX" or "PID-XXXXXX.ext", the tail of a temporary's name; 0 when it is not
 * such a tail. */
long parse_owner(const char *tail)
{
	const char *end = tail + strlen(tail);
	if (const char *dot = strrchr(tail, '.');
	    dot && dot[1] && std::all_of(dot + 1, end, [](char c) { return isalnum(static_cast<unsigned char>(c)); }))
		end = dot;
	long pid = 0;
	int digits = 0;
	for (; *tail >= '0' && *tail <= '9'; tail++, digits++) {
		if (digits == 9)
			return 0;
		pid = pid * 10 + (*tail - '0');
	}
	if (digits == 0 || *tail != '-' || end - (tail + 1) != 6)
		return 0;
	for (const char *c = tail + 1; c < end; c++) {
		if (!isalnum(static_cast<unsigned char>(*c)))
			return 0;
	}
	return pid;
}

} // namespace

atomic_write::~atomic_write()
{
	cancel_atomic_write(*this);
}

std::string temporary_name(const std::string &target, long pid, const std::string &suffix)
{
	std::string dir, base;
	split(target, dir, base);
	return dir + temporary_prefix(target) + std::to_string(pid) + "-" + suffix;
}

std::string atomic_write_target(const std::string &path, std::string &target)
{
	target = path;
	struct stat st;
	if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
		return "";
	/* Opened rather than read link by link, so that the kernel's rules for links in sticky
	 * directories (fs.protected_symlinks) hold. */
	const int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
	if (fd < 0) {
		const int error = errno;
		if (error != ENOENT) {
			errno = error;
			return error_text(error);
		}
		char link[PATH_MAX];
		const ssize_t n = readlink(path.c_str(), link, sizeof(link) - 1);
		errno = ENOENT;
		return "it is a symbolic link to " + std::string(link, n > 0 ? size_t(n) : 0) +
		       ", which does not exist";
	}
	char resolved[PATH_MAX];
	const std::string self = "/proc/self/fd/" + std::to_string(fd);
	ssize_t n = readlink(self.c_str(), resolved, sizeof(resolved) - 1);
	close(fd);
	if (n <= 0) {
		if (!realpath(path.c_str(), resolved))
			return error_text(errno);
		n = ssize_t(strlen(resolved));
	}
	target.assign(resolved, size_t(n));
	return "";
}

std::string begin_atomic_write(const std::string &path, atomic_write &w)
{
	cancel_atomic_write(w);
	w.error = 0;
	if (const std::string e = atomic_write_target(path, w.path); !e.empty()) {
		w.error = errno;
		return e;
	}
	if (w.path.empty() || w.path.back() == '/') {
		w.error = EISDIR;
		return error_text(EISDIR);
	}
	struct stat old;
	const bool replacing = stat(w.path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
	/* A replaced file's contents stay private to its owner until the rename gives the copy the
	 * old mode. */
	if (const int e = create_temporary(w, replacing ? 0600 : 0666)) {
		w.error = e;
		return error_text(e);
	}
	/* Tried now, so that a copy that could not be given back to its owner is refused before it
	 * is written; again at the commit. */
	if (replacing) {
		if (const int e = keep_owner(w.fd, old)) {
			cancel_atomic_write(w);
			w.error = e;
			return "cannot keep its owner and group (" + user_name(old.st_uid) + ":" +
			       group_name(old.st_gid) + "): " + error_text(e);
		}
	}
	return "";
}

std::string commit_atomic_write(atomic_write &w, bool sync)
{
	if (w.temporary.empty()) {
		w.error = EBADF;
		return error_text(EBADF);
	}
	int error = 0;
	struct stat old;
	if (stat(w.path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
		error = keep_owner(w.fd, old);
		/* After the owner: fchown clears set-user-ID bits. */
		if (!error && fchmod(w.fd, old.st_mode & 07777) != 0)
			error = errno;
	} else if (fchmod(w.fd, new_file_mode()) != 0) {
		error = errno;
	}
	if (!error && sync && fsync(w.fd) != 0)
		error = errno;
	if (close(w.fd) != 0 && !error)
		error = errno;
	w.fd = -1;
	if (!error && abandoned.load())
		error = ECANCELED;
	if (!error && rename(w.temporary.c_str(), w.path.c_str()) != 0)
		error = errno;
	if (error)
		unlink(w.temporary.c_str());
	release(w);
	w.error = error;
	return error ? error_text(error) : "";
}

void cancel_atomic_write(atomic_write &w)
{
	if (!w.temporary.empty())
		unlink(w.temporary.c_str());
	release(w);
}

std::string write_file_atomically(const std::string &path, const std::vector<uint8_t> &data)
{
	atomic_write w;
	if (const std::string e = begin_atomic_write(path, w); !e.empty())
		return e;
	size_t done = 0;
	while (done < data.size()) {
		const ssize_t n = write(w.fd, data.data() + done, data.size() - done);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			const int error = errno;
			cancel_atomic_write(w);
			return error_text(error);
		}
		done += size_t(n);
	}
	return commit_atomic_write(w);
}

std::vector<std::string> remove_stale_temporaries(const std::vector<std::string> &paths)
{
	std::map<std::string, std::set<std::string>> prefixes; /* per directory */
	for (const std::string &path : paths) {
		std::string target, dir, base;
		if (!atomic_write_target(path, target).empty())
			continue;
		split(target, dir, base);
		if (!base.empty())
			prefixes[dir].insert(temporary_prefix(target));
	}
	std::vector<std::string> removed;
	for (const auto &[dir, names] : prefixes) {
		DIR *d = opendir(dir.empty() ? "." : dir.c_str());
		if (!d)
			continue;
		while (const dirent *entry = readdir(d)) {
			const std::string name = entry->d_name;
			const size_t at = name.rfind(marker);
			if (name[0] != '.' || at == std::string::npos ||
			    !names.count(name.substr(0, at + marker_length)))
				continue;
			const long pid = parse_owner(name.c_str() + at + marker_length);
			const std::string path = dir + name;
			struct stat st;
			if (pid > 0 && lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && is_stale(path, pid) &&
			    unlink(path.c_str()) == 0)
				removed.push_back(path);
		}
		closedir(d);
	}
	return removed;
}

void abandon_atomic_writes()
{
	abandoned.store(true);
	/* A temporary being created is waited for, a little: the signal may have arrived on the
	 * thread creating it. */
	for (slot &s : slots) {
		for (int i = 0; i < 100 && s.state.load(std::memory_order_acquire) == slot_creating; i++) {
			const timespec pause = {0, 1000000};
			nanosleep(&pause, nullptr);
		}
	}
	for (slot &s : slots) {
		const int state = s.state.load(std::memory_order_acquire);
		if (state == slot_creating || state == slot_pending)
			unlink(s.name);
	}
}
