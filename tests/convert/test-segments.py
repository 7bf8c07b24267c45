#!/usr/bin/env python3
"""lensfold-convert in segments: a clip converted whole, and in three time ranges (--from, --to)
joined with --concat, or with --jobs 3, must give the same video: the same decoded frames (lossless
encoding, so frame for frame equal), at the same times, with the audio packet for packet. Segments
that do not continue one another are refused with status 3, and leave no file; so does a --jobs
run whose child fails or that is stopped.

Usage: test-segments.py --converter EXE --generator EXE --stereo-picture EXE --sample PNG GROUP
       test-segments.py --list"""

import importlib.util
import os
import shutil
import signal
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("test_convert", os.path.join(HERE, "test-convert.py"))
tc = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(tc)
ffmpeg, convert = tc.ffmpeg, tc.convert

# Lossless, with B-frames: the join must keep decode times increasing across segments.
LOSSLESS = ["--crf", "0", "--preset", "veryfast", "--quiet"]
# Cut between frames (25 frames/s) and away from the input's key frames (every 10 frames).
CUTS = ("1.1", "00:00:02.300")


def make_clip(path, seconds=3, size="256x128", rate=25):
    """A test pattern with B-frames and a key frame every 10 frames, and an AAC tone."""
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=%s:rate=%d" % (size, rate), "-f", "lavfi",
           "-i", "sine=frequency=440:sample_rate=48000", "-t", str(seconds), "-c:v", "libx264", "-preset", "veryfast",
           "-bf", "2", "-g", "10", "-pix_fmt", "yuv420p", "-c:a", "aac", path)


def side_data_types(path):
    return [d["side_data_type"] for d in tc.video_stream(path).get("side_data_list", [])]


class Segments(tc.Workdir):
    @classmethod
    def setUpClass(cls):
        cls.shared = tc.tempfile.mkdtemp(prefix="lensfold-segments-")
        cls.clip = os.path.join(cls.shared, "clip.mp4")
        make_clip(cls.clip)
        cls.whole = os.path.join(cls.shared, "whole.mp4")
        status, _, stderr = convert(cls.clip, "-o", cls.whole, *LOSSLESS)
        assert status == 0, stderr

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.shared, True)

    def segment(self, name, *range_options, extra=()):
        out = self.path(name)
        status, stdout, stderr = convert(self.clip, "-o", out, *range_options, *LOSSLESS, *extra)
        self.assertEqual(status, 0, stderr)
        self.assertEqual(stdout, out + "\n")
        return out

    def assert_same_as_whole(self, joined):
        self.assertEqual(tc.frame_times(joined), tc.frame_times(self.whole))
        frames, whole = tc.raw_frames(joined, 256, 128), tc.raw_frames(self.whole, 256, 128)
        self.assertEqual(len(frames), 75)
        self.assertEqual(len(frames), len(whole))
        for i, (a, b) in enumerate(zip(frames, whole)):
            self.assertTrue(a == b, "frame %d differs" % i)
        audio = tc.packet_hashes(joined, "a")
        self.assertGreater(len(audio), 100)
        self.assertEqual(audio, tc.packet_hashes(self.whole, "a"))
        # The VR180 metadata, once.
        self.assertEqual(sorted(side_data_types(joined)), ["Spherical Mapping", "Stereo 3D"])

    def test_three_ranges_joined_are_the_whole_conversion(self):
        parts = [self.segment("part1.mp4", "--to", CUTS[0]),
                 self.segment("part2.mp4", "--from", CUTS[0], "--to", CUTS[1]),
                 self.segment("part3.mp4", "--from", CUTS[1])]
        # Each holds the frames of its range, at the whole conversion's times.
        bounds = [(None, 1.1), (1.1, 2.3), (2.3, None)]
        counted = 0
        for part, (low, high) in zip(parts, bounds):
            times = [float(t) for t in tc.frame_times(part)]
            counted += len(times)
            self.assertTrue(all((low is None or t >= low) and (high is None or t < high) for t in times), times)
        self.assertEqual(counted, 75)

        # Joined from a list of names relative to it.
        with open(self.path("list.txt"), "w") as f:
            f.write("# the segments in order\npart1.mp4\n\npart2.mp4\npart3.mp4\n")
        joined = self.path("joined.mp4")
        status, stdout, stderr = convert("--concat", self.path("list.txt"), "-o", joined)
        self.assertEqual(status, 0, stderr)
        self.assertEqual(stdout, joined + "\n")
        self.assert_same_as_whole(joined)

        # Given on the command line, and refused when they do not continue one another.
        overlapping = self.segment("overlap.mp4", "--from", "1.0", "--to", CUTS[1])
        smaller = self.segment("smaller.mp4", "--from", CUTS[0], "--to", CUTS[1], extra=("--detail", "2"))
        kept = self.path("kept.mp4")
        with open(kept, "wb") as f:
            f.write(b"an older output")
        cases = [  # name, segments, words in the message
            ("a gap", [parts[0], parts[2]], ["frames are missing", "1.080000 s", "2.320000 s"]),
            ("an overlap", [parts[0], overlapping], ["overlaps"]),
            ("out of order", [parts[1], parts[0]], ["overlaps"]),
            ("another size", [parts[0], smaller], ["224 x 112", "256 x 128"]),
            ("not a video", [parts[0], self.path("list.txt")], ["cannot read", "as a video"]),
        ]
        for name, segments, words in cases:
            with self.subTest(name):
                before = self.snapshot()
                status, stdout, stderr = convert("--concat", *segments, "-o", kept)
                self.assertEqual(status, 3, stderr)
                for w in words:
                    self.assertIn(w, stderr)
                self.assertEqual(stdout, "")
                self.assertEqual(self.snapshot(), before, "files changed")
        status, _, stderr = convert("--concat", *parts, "-o", kept, "--crf", "20")
        self.assertEqual(status, 2, stderr)
        self.assertIn("does not apply to --concat", stderr)

    def test_jobs_converts_in_segments_and_joins_them(self):
        joined = self.path("jobs.mp4")
        status, stdout, stderr = convert(self.clip, "-o", joined, "--jobs", "3", *LOSSLESS)
        self.assertEqual(status, 0, stderr)
        self.assertEqual(stdout, joined + "\n")
        self.assertEqual(os.listdir(self.dir), ["jobs.mp4"])
        self.assert_same_as_whole(joined)

    def test_a_child_that_fails_or_a_stopped_run_leaves_no_file(self):
        # Large frames and a slow preset keep the children busy long enough to be stopped.
        clip = self.path("big.mp4")
        make_clip(clip, seconds=3, size="1024x512")
        for name, victim, signum, status, words in (
                ("a child killed", "child", signal.SIGKILL, 128 + signal.SIGKILL,
                 ["was stopped by signal 9", " of 3 (" + clip]),
                ("the run stopped", "parent", signal.SIGTERM, 128 + signal.SIGTERM, ["terminated"])):
            with self.subTest(name):
                before = self.snapshot()
                proc = subprocess.Popen([tc.ARGS.converter, clip, "-o", self.path("out.mp4"), "--jobs", "3",
                                         "--preset", "placebo", "--quiet"],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                children_file = "/proc/%d/task/%d/children" % (proc.pid, proc.pid)
                deadline = time.monotonic() + 20
                children = []
                while len(children) < 3:
                    self.assertIsNone(proc.poll(), "the run ended before the signal")
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.05)
                    with open(children_file) as f:
                        children = [int(p) for p in f.read().split()]
                time.sleep(0.3)
                self.assertIsNone(proc.poll(), "the run ended before the signal")
                os.kill(children[1] if victim == "child" else proc.pid, signum)
                _, stderr = proc.communicate(timeout=30)
                self.assertEqual(proc.returncode, status, stderr)
                for w in words:
                    self.assertIn(w, stderr.decode())
                # The children end with it, and take nothing with them but their files.
                deadline = time.monotonic() + 10
                while any(os.path.exists("/proc/%d" % c) for c in children):
                    self.assertLess(time.monotonic(), deadline, "a child outlived the run")
                    time.sleep(0.05)
                self.assertEqual(self.snapshot(), before, "a file was left")

    def test_each_part_is_the_converter_started_afresh_and_ends_with_its_parent(self):
        clip = self.path("big.mp4")
        make_clip(clip, seconds=3, size="1024x512")
        out = self.path("out.mp4")
        proc = subprocess.Popen([tc.ARGS.converter, clip, "-o", out, "--detail", "2", "--jobs", "3", "--preset",
                                 "placebo"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        children_file = "/proc/%d/task/%d/children" % (proc.pid, proc.pid)
        deadline = time.monotonic() + 20
        commands = {}
        while len(commands) < 3:
            self.assertIsNone(proc.poll(), "the run ended before its parts were seen")
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)
            with open(children_file) as f:
                for child in (int(p) for p in f.read().split()):
                    try:
                        with open("/proc/%d/cmdline" % child, "rb") as f:
                            words = f.read().decode().split("\0")[:-1]
                    except FileNotFoundError:
                        continue
                    if "--from" in words or "--to" in words:  # past its exec
                        commands[child] = words
        # The command a machine of a cluster runs for that part: the options, the part's range,
        # an output of the container's extension, and the input.
        parts = sorted(commands.values(), key=lambda w: float(w[w.index("--from") + 1]) if "--from" in w else 0)
        cuts = [(w[w.index("--from") + 1] if "--from" in w else None, w[w.index("--to") + 1] if "--to" in w else None)
                for w in parts]
        self.assertEqual(cuts, [(None, "1.000000"), ("1.000000", "2.000000"), ("2.000000", None)])
        for words in parts:
            self.assertEqual(words[1:3], ["--detail", "2"])
            self.assertNotIn("--jobs", words)
            self.assertEqual(words[-2:], ["--", clip])
            self.assertTrue(words[words.index("-o") + 1].endswith(".mp4"), words)

        # Killed at once, the parent takes its parts with it; the next run removes their files.
        proc.kill()
        proc.communicate(timeout=30)
        deadline = time.monotonic() + 10
        while any(os.path.exists("/proc/%d" % c) for c in commands):
            self.assertLess(time.monotonic(), deadline, "a part outlived its parent")
            time.sleep(0.05)
        left = sorted(os.listdir(self.dir))
        self.assertGreater(len(left), 1)
        status, _, stderr = convert(self.clip, "-o", out, "--jobs", "2", *LOSSLESS)
        self.assertEqual(status, 0, stderr)
        self.assertIn("left by a run that was stopped", stderr)
        self.assertEqual(sorted(os.listdir(self.dir)), ["big.mp4", "out.mp4"])

    def test_ranges_are_checked(self):
        out = self.path("out.mp4")
        cases = [  # options, status, words in the message
            (["--from", "2", "--to", "1"], 2, ["empty"]),
            (["--from", "1:75"], 2, ["is not a time"]),
            (["--jobs", "0"], 2, ["from 1 to"]),
            (["--from", "5"], 3, ["holds no video frames from 5.0 s"]),
        ]
        for options, status, words in cases:
            with self.subTest(options=options):
                got, _, stderr = convert(self.clip, "-o", out, *options, *LOSSLESS)
                self.assertEqual(got, status, stderr)
                for w in words:
                    self.assertIn(w, stderr)
                self.assertEqual(os.listdir(self.dir), [])


GROUPS = {"segments": Segments}


if __name__ == "__main__":
    tc.main(GROUPS)
