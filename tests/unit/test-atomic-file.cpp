/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The temporary-file-and-rename writes: several at once, abandoned all at once, what a replaced
 * file keeps, symbolic links written through, names that fit the directory and leftovers of
 * ended processes removed while a live process's are kept. */

#include "atomic-file.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs the atomic writes on real files and judges them mostly by what the directory holds
// afterwards. Each test makes its own temp_dir, removed with its contents at the end, and names()
// shows a forgotten temporary as an extra entry. put() and read() use plain streams, apart from
// the code under test. A write is begun, filled, then committed or cancelled; an empty string
// means success. Tests that need an ended process, or that spoil the process for later writes,
// fork a child.
struct temp_dir {
	std::string path;
	temp_dir()
	{
		// A writable array, because mkdtemp puts the chosen name over the X's in place.
		char name[] = "/tmp/atomic-file-test-XXXXXX";
		path = mkdtemp(name);
	}
	~temp_dir() { std::system(("rm -rf '" + path + "'").c_str()); }
	std::string operator/(const std::string &name) const { return path + "/" + name; }
	std::set<std::string> names() const
	{
		std::set<std::string> found;
		DIR *d = opendir(path.c_str());
		while (const dirent *e = readdir(d)) {
			// Only these two entries are skipped, not every dot name: the temporaries start with a
			// dot and have to be counted.
			if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
				found.insert(e->d_name);
		}
		closedir(d);
		return found;
	}
};

std::string read(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void put(const std::string &path, const std::string &text)
{
	std::ofstream(path, std::ios::binary) << text;
}

std::vector<uint8_t> bytes(const std::string &text)
{
	return std::vector<uint8_t>(text.begin(), text.end());
}

TEST(AtomicFile, SeveralWritesPendAtOnceAndEachCommitsOrCancelsAlone)
{
	temp_dir dir;
	// Declared after dir, so they are destroyed before it, while the directory still exists.
	atomic_write a, b, c;
	ASSERT_EQ(begin_atomic_write(dir / "a.mp4", a), "");
	ASSERT_EQ(begin_atomic_write(dir / "b.mp4", b), "");
	ASSERT_EQ(begin_atomic_write(dir / "c.mp4", c), "");
	EXPECT_EQ(dir.names().size(), 3u);
	ASSERT_EQ(write(a.fd, "A", 1), 1);
	/* A writer that fills the temporary by name. */
	put(b.temporary, "B");
	EXPECT_EQ(commit_atomic_write(a), "");
	cancel_atomic_write(c);
	EXPECT_EQ(commit_atomic_write(b, true), "");
	EXPECT_EQ(dir.names(), (std::set<std::string>{"a.mp4", "b.mp4"}));
	EXPECT_EQ(read(dir / "a.mp4"), "A");
	EXPECT_EQ(read(dir / "b.mp4"), "B");
	{
		// Leaves its scope neither committed nor cancelled, so its destructor has to remove the
		// temporary, leaving the two committed files.
		atomic_write dropped;
		ASSERT_EQ(begin_atomic_write(dir / "d.mp4", dropped), "");
	}
	EXPECT_EQ(dir.names().size(), 2u) << "a destroyed write leaves its temporary";
}

TEST(AtomicFile, AbandoningRemovesEveryPendingTemporaryAndStopsCommits)
{
	temp_dir dir;
	/* In a child: abandoning is for good, for the whole process. */
	const pid_t child = fork();
	if (child == 0) {
		atomic_write w[5];
		for (int i = 0; i < 5; i++) {
			if (!begin_atomic_write(dir / ("f" + std::to_string(i)), w[i]).empty())
				_exit(2);
		}
		abandon_atomic_writes();
		atomic_write late;
		// Exit status 3 means that a pending commit or a new write still succeeded, 2 that the
		// set-up failed. _exit runs no destructors: the temporaries can only have been removed by
		// the abandoning, and the child's copy of dir does not delete the parent's directory.
		_exit(commit_atomic_write(w[0]).empty() || begin_atomic_write(dir / "late", late).empty() ? 3 : 0);
	}
	int status = 0;
	waitpid(child, &status, 0);
	EXPECT_EQ(WEXITSTATUS(status), 0);
	EXPECT_TRUE(dir.names().empty());
}

TEST(AtomicFile, AReplacedFileKeepsItsModeOwnerAndGroupANewOneTheUmasks)
{
	temp_dir dir;
	const std::string old = dir / "old.png";
	put(old, "old");
	chmod(old.c_str(), 0640);
	// Giving a file to another user takes root, so an ordinary run checks the mode but not the
	// kept owner and group.
	const bool root = geteuid() == 0;
	if (root) {
		ASSERT_EQ(chown(old.c_str(), 65534, 65534), 0);
	}
	EXPECT_EQ(write_file_atomically(old, bytes("new")), "");
	struct stat st;
	ASSERT_EQ(stat(old.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0640u);
	EXPECT_EQ(read(old), "new");
	if (root) {
		EXPECT_EQ(st.st_uid, 65534u);
		EXPECT_EQ(st.st_gid, 65534u);
	}

	// A new file's usual 0666 less 027 gives 0640. The mask belongs to the whole process, so it is
	// put back right after the write.
	const mode_t mask = umask(027);
	EXPECT_EQ(write_file_atomically(dir / "new.png", bytes("x")), "");
	umask(mask);
	ASSERT_EQ(stat((dir / "new.png").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0640u);
	EXPECT_EQ(st.st_uid, geteuid());
}

TEST(AtomicFile, ASymbolicLinkIsWrittenThroughAndStays)
{
	temp_dir dir;
	mkdir((dir / "elsewhere").c_str(), 0755);
	put(dir / "elsewhere/target.png", "old");
	// A relative link target is resolved from the link's own directory, not from the working
	// directory.
	ASSERT_EQ(symlink("elsewhere/target.png", (dir / "link.png").c_str()), 0);
	EXPECT_EQ(write_file_atomically(dir / "link.png", bytes("new")), "");
	struct stat st;
	// lstat looks at the link itself; stat would follow it and report the target.
	ASSERT_EQ(lstat((dir / "link.png").c_str(), &st), 0);
	EXPECT_TRUE(S_ISLNK(st.st_mode));
	EXPECT_EQ(read(dir / "elsewhere/target.png"), "new");
	EXPECT_EQ(dir.names(), (std::set<std::string>{"elsewhere", "link.png"}));

	// With no file behind the link, the write has to fail and must not create one.
	ASSERT_EQ(symlink("nothing.png", (dir / "dangling.png").c_str()), 0);
	EXPECT_NE(write_file_atomically(dir / "dangling.png", bytes("x")).find("does not exist"), std::string::npos);
	EXPECT_FALSE(dir.names().count("nothing.png"));
}

TEST(AtomicFile, TemporaryNamesFitTheDirectoryAndShowTheFileAndItsWriter)
{
	temp_dir dir;
	EXPECT_EQ(temporary_name(dir / "clip.mp4", 4242, "abcdef"), dir / ".clip.mp4.lensfold-4242-abcdef");
	EXPECT_EQ(temporary_name("clip.mp4", 7, "abcdef"), ".clip.mp4.lensfold-7-abcdef");
	/* 255 bytes, the longest name, of two-byte characters: cut between two of them. */
	std::string longest = "a";
	while (longest.size() + 2 <= 251)
		longest += "\xc3\xa9";
	// 1 + 125 x 2 = 251 bytes so far, and the extension brings it to 255.
	longest += ".png";
	ASSERT_EQ(longest.size(), 255u);
	// The leading dot and the 24-byte tail leave 230 bytes. "a" and 114 two-byte characters take
	// 229, so a cut at exactly 230 would split the next character.
	const std::string name = temporary_name(longest, 4194304, "abcdef");
	EXPECT_LE(name.size(), size_t(NAME_MAX));
	EXPECT_EQ(name.substr(0, 2), ".a");
	const std::string tail = ".lensfold-4194304-abcdef";
	EXPECT_EQ(name.substr(name.size() - tail.size() - 2), "\xc3\xa9" + tail) << "a character cut in two";
	EXPECT_EQ(write_file_atomically(dir / longest, bytes("x")), "");
	EXPECT_EQ(dir.names(), (std::set<std::string>{longest}));
}

TEST(AtomicFile, LeftoversOfEndedProcessesAreRemovedLiveOnesKept)
{
	temp_dir dir;
	const pid_t ended = fork();
	if (ended == 0)
		_exit(0);
	// Reaped before its id is used: until then the ended child still counts as an existing
	// process.
	waitpid(ended, nullptr, 0);
	const std::string out = dir / "out.mp4";
	const std::string dead = temporary_name(out, ended, "aaaaaa");
	// Carries this live process's id but belongs to none of its pending writes, so it counts as a
	// leftover.
	const std::string ours_unknown = temporary_name(out, getpid(), "bbbbbb");
	const std::string parent = temporary_name(out, getppid(), "cccccc");
	// Its writer has ended, but its output is not in the list passed below, so it stays.
	const std::string other_output = temporary_name(dir / "other.mp4", ended, "dddddd");
	for (const std::string &p : {dead, ours_unknown, parent, other_output})
		put(p, "");
	// Same process id as ours_unknown, but really pending, so it has to survive the removal.
	atomic_write pending;
	ASSERT_EQ(begin_atomic_write(out, pending), "");

	const std::vector<std::string> removed = remove_stale_temporaries({out});
	EXPECT_EQ(std::set<std::string>(removed.begin(), removed.end()), (std::set<std::string>{dead, ours_unknown}));
	const std::set<std::string> left = dir.names();
	for (const std::string &p : {parent, other_output, pending.temporary})
		EXPECT_TRUE(left.count(p.substr(dir.path.size() + 1))) << p;
}

} // namespace
