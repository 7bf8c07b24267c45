#!/usr/bin/env python3
"""lensfold-convert's files when it is stopped from outside or given odd names: each way of
stopping it in the middle of a video (signals beyond the SIGINT and SIGTERM of test-convert.py,
a closed stderr, a crash, the X server going away) with its status and nothing left behind;
leftovers of killed runs removed, those of live processes kept; symbolic links written
through, owners kept, the longest names, a directory named like a video.

Usage: test-file-safety.py --converter EXE --generator EXE --sample PNG GROUP
       test-file-safety.py --list"""

import importlib.util
import os
import resource
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

_spec = importlib.util.spec_from_file_location(
    "test_convert", os.path.join(os.path.dirname(os.path.abspath(__file__)), "test-convert.py"))
tc = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(tc)


def temporaries(directory):
    """The hidden files in directory: the converter's temporaries, whatever their names."""
    return [n for n in os.listdir(directory) if n.startswith(".")]


def start_xvfb():
    """A private X server; returns (process, display name)."""
    with tempfile.TemporaryFile() as number:
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(number.fileno()), "-screen", "0", "640x480x24",
                                 "-nolisten", "tcp", "-noreset"], pass_fds=(number.fileno(),),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            number.seek(0)
            text = number.read().decode().strip()
            if text and os.path.exists("/tmp/.X11-unix/X" + text):
                return xvfb, ":" + text
            time.sleep(0.05)
    xvfb.kill()
    raise RuntimeError("Xvfb did not start")


def default_signals():
    # A parent's ignored signal stays ignored in the converter (as nohup wants): the table's
    # signals are set to their default here, as an interactive shell leaves them. No core files.
    for s in (signal.SIGINT, signal.SIGHUP, signal.SIGQUIT, signal.SIGTERM, signal.SIGPIPE):
        signal.signal(s, signal.SIG_DFL)
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


class Stopped(tc.Workdir):
    def test_each_way_of_stopping_a_video_has_its_status_and_leaves_no_file(self):
        clip = self.path("clip.mp4")
        tc.make_clip(clip, 40, audio=False)
        # A second video stream: its notice is printed once the temporary exists.
        two = self.path("two.mp4")
        tc.ffmpeg("-i", clip, "-i", clip, "-map", "0:v", "-map", "1:v", "-c", "copy", two)
        with open(self.path("kept.mp4"), "wb") as f:
            f.write(b"an older output")

        def send(sig):
            return lambda proc, xvfb: proc.send_signal(sig)

        def lose_display(proc, xvfb):
            xvfb.kill()

        # name, input, how it is stopped, status, what stderr says (None: stderr is closed)
        cases = [
            ("SIGHUP", clip, send(signal.SIGHUP), 129, "hung up"),
            ("SIGQUIT", clip, send(signal.SIGQUIT), 131, "quit"),
            ("stderr closed", two, None, 141, None),
            ("a crash", clip, send(signal.SIGSEGV), -signal.SIGSEGV, ""),
            ("X server gone", clip, lose_display, 5, "X display went away"),
        ]
        for name, source, stop, status, words in cases:
            with self.subTest(name):
                before = self.snapshot()
                xvfb, display = start_xvfb()
                try:
                    env = dict(os.environ, DISPLAY=display)
                    read_end, write_end = os.pipe()
                    if stop is None:
                        os.close(read_end)
                    proc = subprocess.Popen([tc.ARGS.converter, source, "-o", self.path("kept.mp4"), "--preset",
                                             "veryslow"], env=env, stdout=subprocess.PIPE, stderr=write_end,
                                            preexec_fn=default_signals)
                    os.close(write_end)
                    if stop is not None:
                        deadline = time.monotonic() + 20
                        # Stopped once its temporary exists: the video is then being written.
                        while not temporaries(self.dir):
                            self.assertIsNone(proc.poll(), "the conversion ended before it was stopped")
                            self.assertLess(time.monotonic(), deadline)
                            time.sleep(0.05)
                        time.sleep(0.3)
                        self.assertIsNone(proc.poll(), "the conversion ended before it was stopped")
                        stop(proc, xvfb)
                    stdout, _ = proc.communicate(timeout=30)
                    stderr = b""
                    if stop is not None:
                        with os.fdopen(read_end, "rb") as f:
                            stderr = f.read()
                    self.assertEqual(proc.returncode, status, stderr)
                    self.assertIn((words or "").encode(), stderr)
                    self.assertEqual(stdout, b"")
                    self.assertEqual(self.snapshot(), before, "a file was left or changed")
                finally:
                    xvfb.kill()
                    xvfb.wait()

    def test_leftovers_of_ended_processes_are_removed_those_of_live_ones_kept(self):
        ended = subprocess.Popen(["true"])
        ended.wait()
        live = subprocess.Popen(["sleep", "60"])
        self.addCleanup(live.kill)
        dead_one = ".out.png.lensfold-%d-aaaaaa" % ended.pid
        live_one = ".out.png.lensfold-%d-bbbbbb" % live.pid
        other_output = ".other.png.lensfold-%d-cccccc" % ended.pid
        for name in (dead_one, live_one, other_output):
            open(self.path(name), "wb").close()
        status, stdout, stderr = tc.convert(tc.ARGS.sample, "-o", self.path("out.png"))
        self.assertEqual(status, 0, stderr)
        self.assertIn("notice: removed " + self.path(dead_one) + ", left by a run that was stopped", stderr)
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(["out.png", live_one, other_output]))


class Names(tc.Workdir):
    def test_links_owners_long_names_and_a_directory_named_like_a_video(self):
        os.makedirs(self.path("elsewhere"))
        target = self.path("elsewhere", "target.png")
        with open(target, "wb") as f:
            f.write(b"old")
        os.chmod(target, 0o640)
        os.symlink("elsewhere/target.png", self.path("link.png"))
        status, stdout, stderr = tc.convert(tc.ARGS.sample, "-o", self.path("link.png"))
        self.assertEqual(status, 0, stderr)
        self.assertTrue(os.path.islink(self.path("link.png")))
        self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o640)
        with open(target, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

        # --in-place through a link to another user's file: the link, owner and group stay.
        recording = self.path("elsewhere", "theirs.mp4")
        tc.make_recording(recording)
        if os.geteuid() == 0:
            os.chown(recording, 65534, 65534)
        os.symlink("elsewhere/theirs.mp4", self.path("mine.mp4"))
        owner = os.stat(recording)
        status, _, stderr = tc.inject("--in-place", self.path("mine.mp4"))
        self.assertEqual(status, 0, stderr)
        self.assertTrue(os.path.islink(self.path("mine.mp4")))
        self.assertIn("Spherical Mapping", tc.spherical_side_data(recording))
        self.assertEqual((os.stat(recording).st_uid, os.stat(recording).st_gid), (owner.st_uid, owner.st_gid))

        before = self.snapshot()
        os.makedirs(self.path("dir.mp4"))
        os.symlink("nothing.png", self.path("dangling.png"))
        longest = "n" * 251 + ".png"
        # name, arguments, status, words
        cases = [
            ("a link to nothing", [tc.ARGS.sample, "-o", self.path("dangling.png")], 4, "which does not exist"),
            ("a directory named like a video", [self.path("elsewhere", "theirs.mp4"), "-o", self.path("dir.mp4")], 4,
             "dir.mp4: it is a directory"),
            ("a 255-byte name", [tc.ARGS.sample, "-o", self.path(longest)], 0, ""),
        ]
        for name, args, expected, words in cases:
            with self.subTest(name):
                status, _, stderr = tc.convert(*args)
                self.assertEqual(status, expected, stderr)
                self.assertIn(words, stderr)
                self.assertEqual(temporaries(self.dir), [])
        self.assertEqual(set(self.snapshot()) - set(before), {"dir.mp4", "dangling.png", longest})


GROUPS = {"stopped": Stopped, "names": Names}


def main():
    tc.run_groups(GROUPS)


if __name__ == "__main__":
    main()
